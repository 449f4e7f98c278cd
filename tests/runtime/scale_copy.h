// The kernel of scale_copy.comp, embedded at build time: what a generated
// kernel's make_spirv would return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern const uint32_t spv_scale_copy[];
extern const size_t spv_scale_copy_bytes;

inline std::vector<uint32_t> scale_copy_spirv() {
  return {spv_scale_copy, spv_scale_copy + spv_scale_copy_bytes / sizeof(uint32_t)};
}

// Its workgroup size.
constexpr unsigned kScaleCopyGroup = 64;
