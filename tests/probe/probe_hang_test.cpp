// A probe program that never ends is killed after the time limit (about 30 s).
#include <chrono>

#include "probe_harness.h"
#include "runtime/vk_internal.h"

namespace {

TEST(ProbeMetalHang, HangingProbeIsKilledAndDisablesVulkan) {
  harness::ProbeDir d;
  d.place("hang");
  const size_t fds = harness::open_fds();
  std::string err;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gx::probe_metal(d.library, d.lib_dir, err));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(err, "Vulkan/Metal probe did not finish (driver hang), Vulkan disabled");
  EXPECT_TRUE(harness::no_child_left());
  EXPECT_EQ(harness::open_fds(), fds);
}

}  // namespace
