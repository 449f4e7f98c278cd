// The two-call enumeration of Vulkan: count first, then at most that many.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

namespace fakevk {

template <class T>
VkResult enumerate(const std::vector<T>& items, uint32_t* count, T* out) {
  const uint32_t total = static_cast<uint32_t>(items.size());
  if (!out) {
    *count = total;
    return VK_SUCCESS;
  }
  const uint32_t n = std::min(*count, total);
  std::copy(items.begin(), items.begin() + n, out);
  *count = n;
  return n < total ? VK_INCOMPLETE : VK_SUCCESS;
}

}  // namespace fakevk
