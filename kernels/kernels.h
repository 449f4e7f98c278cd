// The embedded SPIR-V kernels (generated from the .comp sources at build time).
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint32_t spv_fft_radix[];
extern const size_t spv_fft_radix_bytes;
extern const uint32_t spv32_fft_radix[];
extern const size_t spv32_fft_radix_bytes;
extern const uint32_t spv_fft_project[];
extern const size_t spv_fft_project_bytes;
extern const uint32_t spv32_fft_project[];
extern const size_t spv32_fft_project_bytes;
