// gx::throw_vk: message "<what>: <name> (<value>)" and code 3000 + |value|.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runtime/vk_runtime.h"

namespace {

// Returns the thrown error by value so that a test can inspect its text and code after the handler
// ends. Only gx::Error is caught; another exception type escapes and fails the test.
gx::Error caught(VkResult result, const char* what) {
  try {
    gx::throw_vk(result, what);
  } catch (const gx::Error& e) {
    return e;
  }
  // Reached only when nothing was thrown; the failure is recorded here and the dummy error just
  // satisfies the return type.
  ADD_FAILURE() << "throw_vk returned";
  return gx::Error(0, "");
}

TEST(ThrowVk, FormatsNameValueAndCode) {
  struct Case {
    VkResult result;
    const char* what;
    const char* message;
    int32_t code;
  };
  // The saturation rows straddle the limit: 2147480647 + 3000 is exactly INT32_MAX, while one more
  // would overflow. INT32_MIN is the extreme, as its magnitude doesn't fit an int32_t.
  // VK_EVENT_SET shows that a positive result also adds its value: 3 gives 3003.
  const Case cases[] = {
      {VK_ERROR_OUT_OF_HOST_MEMORY, "vkCreateCommandPool",
       "vkCreateCommandPool: VK_ERROR_OUT_OF_HOST_MEMORY (-1)", 3001},
      {VK_ERROR_DEVICE_LOST, "vg_fft2d", "vg_fft2d: VK_ERROR_DEVICE_LOST (-4)", 3004},
      {VK_ERROR_OUT_OF_POOL_MEMORY, "Create command stream",
       "Create command stream: VK_ERROR_OUT_OF_POOL_MEMORY (-1000069000)", 3000 + 1000069000},
      {VK_ERROR_OUT_OF_DATE_KHR, "vkQueueSubmit", "vkQueueSubmit: unknown VkResult (-1000001004)",
       3000 + 1000001004},
      {VK_EVENT_SET, "vorn_gpu FFT A", "vorn_gpu FFT A: unknown VkResult (3)", 3003},
      {VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS, "vkAllocateMemory",
       "vkAllocateMemory: VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS (-1000257000)",
       3000 + 1000257000},
      // 3000 + |r| saturates at INT32_MAX instead of overflowing into a negative code.
      {static_cast<VkResult>(-(INT32_MAX - 3000)), "vkQueueSubmit",
       "vkQueueSubmit: unknown VkResult (-2147480647)", INT32_MAX},
      {static_cast<VkResult>(-(INT32_MAX - 2999)), "vkQueueSubmit",
       "vkQueueSubmit: unknown VkResult (-2147480648)", INT32_MAX},
      {static_cast<VkResult>(INT32_MAX), "vkQueueSubmit",
       "vkQueueSubmit: unknown VkResult (2147483647)", INT32_MAX},
      {static_cast<VkResult>(INT32_MIN), "vkQueueSubmit",
       "vkQueueSubmit: unknown VkResult (-2147483648)", INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const gx::Error e = caught(c.result, c.what);
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.code, c.code);
  }
}

TEST(ThrowVk, LongLabelIsCutTo511Characters) {
  // At 600 characters the label alone exceeds the limit, so the expected text is 511 L's with no
  // result name or value after them.
  const std::string label(600, 'L');
  const gx::Error e = caught(VK_ERROR_DEVICE_LOST, label.c_str());
  EXPECT_EQ(std::string(e.what()), label.substr(0, 511));
  // Cutting the message leaves the code intact: 3000 + |-4|.
  EXPECT_EQ(e.code, 3004);
}

}  // namespace
