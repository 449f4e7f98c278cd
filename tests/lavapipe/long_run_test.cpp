// A projection run of any length keeps host memory flat: the iterations are
// recorded and submitted in bounded batches.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vector>

#include "support/last_error.h"
#include "support/reference.h"
#include "vorn_gpu_vulkan.h"

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// However many iterations a call runs, what it records stays bounded: host
// memory after 100000 iterations is where it was after 100.
TEST(ProjectLongRun, HostMemoryStaysFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory back, so the peak says nothing";
#endif
  ref::Field z = ref::random_field(4, 71u);
  const std::vector<double> window = {1.0, 0.5, 0.5, 0.25};
  const ref::Field z0 = ref::random_field(4, 72u);
  const std::vector<unsigned char> mask = {1, 0, 0, 1};
  ASSERT_EQ(vg_fft_project(2, 2, 100, 1, z.data(), window.data(), z0.data(), mask.data()), 0)
      << ref::last_error_text();
  const long before = peak_rss_kib();
  ASSERT_EQ(vg_fft_project(2, 2, 100000, 1, z.data(), window.data(), z0.data(), mask.data()), 0)
      << ref::last_error_text();
  EXPECT_LT(peak_rss_kib() - before, 8 * 1024) << "KiB grown over the long run";
}

}  // namespace
