// Axis factorization into radix passes and the vg_fft_supported export.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <vector>

#include "engine/engine.h"
#include "vorn_gpu_vulkan.h"

namespace {

constexpr int kLimit = 10000;

// Every 2^a 3^b 5^c 7^d from 2 to kLimit, built by multiplication rather than
// by division so it does not mirror the code under test.
std::set<int> smooth_numbers() {
  std::set<int> s{1};
  for (int p : {2, 3, 5, 7})
    for (int v : std::vector<int>(s.begin(), s.end()))
      for (long long m = static_cast<long long>(v) * p; m <= kLimit; m *= p)
        s.insert(static_cast<int>(m));
  s.erase(1);
  return s;
}

TEST(Factor, Table) {
  struct Case {
    int n;
    std::vector<int> radices;
  };
  const Case cases[] = {
      {1, {}},
      {0, {}},
      {-1, {}},
      {INT_MIN, {}},
      {2, {2}},
      {4, {4}},
      {8, {4, 2}},
      {10, {2, 5}},
      {12, {4, 3}},
      {32, {4, 4, 2}},
      {49, {7, 7}},
      {64, {4, 4, 4}},
      {210, {2, 3, 5, 7}},
      {1000, {4, 2, 5, 5, 5}},
      {11, {}},
      {22, {}},
      {26, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(vg::factor(c.n), c.radices) << "n = " << c.n;
}

// Radices multiply to n exactly for the smooth n, in the pass order
// 4s, at most one 2, 3s, 5s, 7s; every other n gets no radix at all.
TEST(Factor, EveryLengthUpTo10000) {
  const std::set<int> smooth = smooth_numbers();
  const std::vector<int> order = {4, 2, 3, 5, 7};
  for (int n = 1; n <= kLimit; ++n) {
    const std::vector<int> r = vg::factor(n);
    if (!smooth.count(n)) {
      EXPECT_TRUE(r.empty()) << "n = " << n;
      continue;
    }
    long long product = 1;
    for (int radix : r) product *= radix;
    EXPECT_EQ(product, n) << "n = " << n;
    size_t rank = 0;
    for (int radix : r) {
      while (rank < order.size() && order[rank] != radix) ++rank;
      ASSERT_LT(rank, order.size()) << "n = " << n << ": radix " << radix << " out of order";
    }
    int twos = 0;
    for (int radix : r) twos += radix == 2;
    EXPECT_LE(twos, 1) << "n = " << n;
  }
}

// Against the 7-smooth numbers built by multiplication, not against factor():
// a factorization that accepted 11 would be caught here too.
TEST(FftSupported, ExactlyTheSevenSmoothLengths) {
  const std::set<int> smooth = smooth_numbers();
  for (int n = -5; n <= kLimit; ++n)
    EXPECT_EQ(vg_fft_supported(n), (n == 1 || smooth.count(n)) ? 1 : 0) << "n = " << n;
  EXPECT_EQ(vg_fft_supported(1), 1);
  EXPECT_EQ(vg_fft_supported(INT_MIN), 0);
  EXPECT_EQ(vg_fft_supported(INT_MAX), 0);  // 2^31 - 1 is prime
  EXPECT_EQ(vg_fft_supported(1 << 30), 1);
}

TEST(FftSupported, LeavesTheErrorStateAlone) {
  vg::set_error(-70, "earlier failure");
  EXPECT_EQ(vg_fft_supported(12), 1);
  EXPECT_EQ(vg_fft_supported(11), 0);
  char buf[64];
  EXPECT_EQ(vg_last_error(buf, sizeof buf), -70);
  EXPECT_STREQ(buf, "earlier failure");
}

}  // namespace
