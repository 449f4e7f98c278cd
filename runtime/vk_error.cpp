// Vulkan results as gx::Error: "<what>: <name> (<value>)", code 3000 + |value|.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/vk_runtime.h"

namespace gx {

namespace {

struct ResultName {
  int32_t value;
  const char* name;
};

// Vulkan 1.2 core results only; extension results are "unknown VkResult".
constexpr ResultName kResultNames[] = {
    {0, "VK_SUCCESS"},
    {1, "VK_NOT_READY"},
    {2, "VK_TIMEOUT"},
    {5, "VK_INCOMPLETE"},
    {-1, "VK_ERROR_OUT_OF_HOST_MEMORY"},
    {-2, "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
    {-3, "VK_ERROR_INITIALIZATION_FAILED"},
    {-4, "VK_ERROR_DEVICE_LOST"},
    {-5, "VK_ERROR_MEMORY_MAP_FAILED"},
    {-6, "VK_ERROR_LAYER_NOT_PRESENT"},
    {-7, "VK_ERROR_EXTENSION_NOT_PRESENT"},
    {-8, "VK_ERROR_FEATURE_NOT_PRESENT"},
    {-9, "VK_ERROR_INCOMPATIBLE_DRIVER"},
    {-10, "VK_ERROR_TOO_MANY_OBJECTS"},
    {-11, "VK_ERROR_FORMAT_NOT_SUPPORTED"},
    {-12, "VK_ERROR_FRAGMENTED_POOL"},
    {-13, "VK_ERROR_UNKNOWN"},
    {-1000069000, "VK_ERROR_OUT_OF_POOL_MEMORY"},
    {-1000072003, "VK_ERROR_INVALID_EXTERNAL_HANDLE"},
    {-1000161000, "VK_ERROR_FRAGMENTATION"},
    {-1000257000, "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS"},
};

}  // namespace

const char* result_name(VkResult result) {
  for (const ResultName& r : kResultNames)
    if (r.value == static_cast<int32_t>(result)) return r.name;
  return "unknown VkResult";
}

void throw_vk(VkResult result, const char* what) {
  char message[512];
  const int value = static_cast<int>(result);
  std::snprintf(message, sizeof message, "%s: %s (%d)", what, result_name(result), value);
  // Always positive, unlike the library's own codes: saturates where 3000 + |value|
  // would leave the 32-bit range.
  const int64_t code = 3000 + std::llabs(static_cast<int64_t>(value));
  throw Error(static_cast<int32_t>(std::min<int64_t>(code, INT32_MAX)), message);
}

}  // namespace gx
