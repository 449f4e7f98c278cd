// vg_self_test on the device: result, description, memory and the error state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/state_view.h"
#include "support/last_error.h"
#include "vorn_gpu_vulkan.h"

namespace {

std::string device_name() { return vg::dev().name; }

TEST(SelfTest, PassesInFp64) {
  char name[256];
  double memory_gb = -1.0;
  ASSERT_EQ(vg_self_test(name, sizeof name, &memory_gb), 1) << ref::last_error_text();
  EXPECT_EQ(std::string(name), device_name() + " (Vulkan, FP64)");
  EXPECT_GT(memory_gb, 0.0);
  const ref::LastError e = ref::last_error();
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.text, "");
}

// Each test runs in its own process, so the device is created here, after
// FP64 has been turned off.
TEST(SelfTest, PassesInFp32WithoutFp64Device) {
  setenv("VORN_VULKAN_NO_FP64", "1", 1);
  char name[256];
  ASSERT_EQ(vg_self_test(name, sizeof name, nullptr), 1) << ref::last_error_text();
  EXPECT_EQ(std::string(name), device_name() + " (Vulkan, FP32)");
  EXPECT_EQ(vg_get_precision(), 1);
}

TEST(SelfTest, NullArgumentsAreLeftAlone) {
  EXPECT_EQ(vg_self_test(nullptr, 0, nullptr), 1) << ref::last_error_text();
  EXPECT_EQ(vg_self_test(nullptr, 256, nullptr), 1) << ref::last_error_text();
  char name[16];
  std::memset(name, '#', sizeof name);
  EXPECT_EQ(vg_self_test(name, 0, nullptr), 1) << ref::last_error_text();
  EXPECT_EQ(name[0], '#');
}

TEST(SelfTest, DescriptionIsCutToTheBuffer) {
  char name[16];
  std::memset(name, '#', sizeof name);
  ASSERT_EQ(vg_self_test(name, 8, nullptr), 1) << ref::last_error_text();
  EXPECT_EQ(std::string(name), (device_name() + " (Vulkan, FP64)").substr(0, 7));
  EXPECT_EQ(name[8], '#');
}

TEST(SelfTest, SuccessClearsAnEarlierFailure) {
  double z[2] = {};
  ASSERT_EQ(vg_fft2d(11, 1, 0, z), -60);
  ASSERT_EQ(vg_self_test(nullptr, 0, nullptr), 1) << ref::last_error_text();
  EXPECT_EQ(ref::last_error().code, 0);
  EXPECT_EQ(ref::last_error().text, "");
}

// Another thread flipping the requested precision all the time: the two
// transforms of each self test still run, and are judged, in one precision.
TEST(SelfTest, PrecisionSwitchedMeanwhileNeverMixesItsTransforms) {
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    for (int p = 0; !stop; p ^= 1) vg_set_precision(p);
  });
  int runs[2] = {0, 0};
  for (int i = 0; i < 100; ++i) {
    char name[256];
    // No fatal assertion while the switcher runs: a return would skip its join.
    const int passed = vg_self_test(name, sizeof name, nullptr);
    EXPECT_EQ(passed, 1) << ref::last_error_text();
    if (passed != 1) break;
    const bool single = std::string(name).find(", FP32)") != std::string::npos;
    // Only this thread transforms, so the stream shows the precision of this run.
    EXPECT_EQ(single, vg::state_view::state().stream_fp32) << name;
    ++runs[single];
  }
  stop = true;
  switcher.join();
  EXPECT_GT(runs[0], 0);
  EXPECT_GT(runs[1], 0);
}

}  // namespace
