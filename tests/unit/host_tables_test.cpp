// Host-side tables of the engine: the self-test signal and its reference DFT,
// and the twiddle tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "support/reference.h"

namespace {

// Exposes the representation of a double, since == calls 0.0 and -0.0 equal and the twiddle test
// must tell them apart.
uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

TEST(SelfTestSignal, ListedElements) {
  const std::vector<double> s = vg::self_test_signal();
  // 240 doubles are 120 interleaved complex values; stopping here on a wrong size keeps the
  // indexing below in range.
  ASSERT_EQ(s.size(), 240u);
  struct Element {
    int k;
    double re;
    double im;
  };
  const Element listed[] = {
      {0, 0.0, 1.0},
      {1, 0.461615431964962, 0.9939560979566968},
      {2, 0.874287911628145, 0.9047516632199634},
      {7, 0.5240443416872761, 0.6269336254811696},
  };
  for (const Element& e : listed) {
    // Exact equality, so even a last-bit change in how the signal is computed fails; k = 7 reads
    // s[14] and s[15].
    EXPECT_EQ(s[2 * e.k], e.re) << "k = " << e.k;
    EXPECT_EQ(s[2 * e.k + 1], e.im) << "k = " << e.k;
  }
}

// At frequency zero every root is 1, so bin 0 is the plain sum of the signal whatever the
// exponent's sign.
TEST(SelfTestReference, ZeroFrequencyIsTheSum) {
  const std::vector<double> r = vg::self_test_reference(vg::self_test_signal());
  ASSERT_EQ(r.size(), 240u);
  EXPECT_NEAR(r[0], 35.726881725312474, 35.726881725312474 * 1e-12);
  EXPECT_NEAR(r[1], 3.170511521939666, 3.170511521939666 * 1e-12);
}

TEST(SelfTestReference, MatchesFftw) {
  const std::vector<double> signal = vg::self_test_signal();
  // Forward and unnormalised: a reference with the opposite sign or a 1/n scale would miss the
  // bound.
  const std::vector<double> want = ref::fftw_2d(vg::kTestNx, vg::kTestNy, signal, FFTW_FORWARD);
  EXPECT_LT(ref::rel_l2(vg::self_test_reference(signal), want), 1e-13);
}

TEST(TwiddleTable, BitForBit) {
  struct Case {
    int n;
    std::vector<double> table;
  };
  // Entry k holds cos and -sin of 2 pi k / n as rounded, hence -0.0 at k = 0 and 6.1e-17 rather
  // than 0 for n = 4, k = 1. Tables filled in by symmetry would fail: for n = 3 the two cosines
  // differ in their last digits.
  const Case cases[] = {
      {1, {1.0, -0.0}},
      {3,
       {1.0, -0.0, -0.4999999999999998, -0.8660254037844387, -0.5000000000000004,
        0.8660254037844384}},
      {4,
       {1.0, -0.0, 6.123233995736766e-17, -1.0, -1.0, -1.2246467991473532e-16,
        -1.8369701987210297e-16, 1.0}},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = vg::twiddle_table(c.n);
    ASSERT_EQ(got.size(), c.table.size()) << "n = " << c.n;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(bits(got[i]), bits(c.table[i]))
          << "n = " << c.n << ", index " << i << ": " << got[i] << " vs " << c.table[i];
  }
}

}  // namespace
