// vg_fft2d on the device against FFTW, in both precisions.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/last_error.h"
#include "support/reference.h"
#include "vorn_gpu_vulkan.h"

namespace {

// Checks vg_fft2d on interleaved complex doubles, transformed in place, against FFTW and against
// results known in closed form. Each test first selects a precision through use_precision, since
// the setting lives in the library and not in the call. It then builds an input, runs the
// transform and compares within tolerance for that precision. The host data stays double in FP32
// too.
struct Shape {
  int nx;
  int ny;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.nx << "x" << s.ny; }

// Relative L2 error allowed against FFTW; FP32 also carries the input rounding.
double tolerance(bool fp32) { return fp32 ? 2e-6 : 1e-13; }

// FP64 is requested with -1 but must read back as 0, so an FP64 case cannot pass this check while
// running in FP32.
void use_precision(bool fp32) {
  vg_set_precision(fp32 ? 1 : -1);
  ASSERT_EQ(vg_get_precision(), fp32 ? 1 : 0) << ref::last_error_text();
}

// Counts complex elements; a field holds twice as many doubles, so 12x10 gives 120 elements and
// 240 doubles.
size_t elements(Shape s) { return static_cast<size_t>(s.nx) * static_cast<size_t>(s.ny); }

using AccuracyCase = std::tuple<Shape, bool /*fp32*/, bool /*inverse*/>;

class Fft2dAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

TEST_P(Fft2dAccuracy, MatchesFftw) {
  const auto [s, fp32, inverse] = GetParam();
  use_precision(fp32);
  // The seed leaves out fp32, so both precisions get the same input, while direction changes it:
  // 3x5 uses 3005 forward and 3006 inverse.
  const ref::Field in = ref::random_field(elements(s), 1000u * s.nx + s.ny + inverse);
  ref::Field got = in;
  ASSERT_EQ(vg_fft2d(s.nx, s.ny, inverse, got.data()), 0) << ref::last_error_text();
  EXPECT_LT(ref::rel_l2(got, ref::expected_fft2d(s.nx, s.ny, in, inverse)), tolerance(fp32));
}

// Every radix alone and mixed, axes of length 1, both orientations of a
// non-square shape, and two large squares.
const Shape kShapes[] = {
    {1, 1},   {1, 8},    {4, 1},     {1, 49},   {2, 2},       {3, 5},       {5, 7},
    {7, 4},   {8, 9},    {16, 25},   {12, 10},  {10, 12},     {27, 32},     {49, 6},
    {30, 42}, {128, 98}, {243, 125}, {343, 20}, {1000, 1000}, {2048, 2048},
};

// GoogleTest needs unique names made of letters, digits and underscores, such as
// 12x10_fp32_forward.
std::string case_name(const ::testing::TestParamInfo<AccuracyCase>& info) {
  const auto [s, fp32, inverse] = info.param;
  return std::to_string(s.nx) + "x" + std::to_string(s.ny) + (fp32 ? "_fp32" : "_fp64") +
         (inverse ? "_inverse" : "_forward");
}

INSTANTIATE_TEST_SUITE_P(Shapes, Fft2dAccuracy,
                         ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::Bool(),
                                            ::testing::Bool()),
                         case_name);

class Fft2dProperties : public ::testing::TestWithParam<bool> {};

const Shape kSmallShapes[] = {{1, 1}, {1, 8}, {4, 1}, {12, 10}, {64, 48}};

TEST_P(Fft2dProperties, ImpulseGivesOnes) {
  const bool fp32 = GetParam();
  use_precision(fp32);
  for (const Shape s : kSmallShapes) {
    SCOPED_TRACE(std::to_string(s.nx) + "x" + std::to_string(s.ny));
    // Only element 0 is nonzero and its phase factor is 1 at every frequency, so each output is 1
    // + 0i. This also pins the forward transform as unscaled.
    ref::Field z(2 * elements(s), 0.0);
    z[0] = 1.0;
    ASSERT_EQ(vg_fft2d(s.nx, s.ny, 0, z.data()), 0) << ref::last_error_text();
    for (size_t j = 0; j < elements(s); ++j) {
      EXPECT_NEAR(z[2 * j], 1.0, tolerance(fp32)) << "element " << j;
      EXPECT_NEAR(z[2 * j + 1], 0.0, tolerance(fp32)) << "element " << j;
    }
  }
}

TEST_P(Fft2dProperties, ConstantGivesZeroFrequencyOnly) {
  const bool fp32 = GetParam();
  use_precision(fp32);
  for (const Shape s : kSmallShapes) {
    SCOPED_TRACE(std::to_string(s.nx) + "x" + std::to_string(s.ny));
    const double total = static_cast<double>(elements(s));
    ref::Field z(2 * elements(s), 0.0);
    for (size_t j = 0; j < elements(s); ++j) z[2 * j] = 1.0;
    ASSERT_EQ(vg_fft2d(s.nx, s.ny, 0, z.data()), 0) << ref::last_error_text();
    // Outputs are sums over all elements, so the absolute error allowed grows with their number:
    // 64x48 has 3072, giving about 3.1e-10 in FP64 and 6.1e-3 in FP32.
    const double slack = total * tolerance(fp32);
    EXPECT_NEAR(z[0], total, slack);
    EXPECT_NEAR(z[1], 0.0, slack);
    // Indices 0 and 1 are the zero frequency, checked above; for 1x1 nothing remains and the loop
    // does not run.
    for (size_t i = 2; i < z.size(); ++i) EXPECT_NEAR(z[i], 0.0, slack) << "index " << i;
  }
}

// Forward, then inverse with a nonzero flag other than 1, returns the input.
TEST_P(Fft2dProperties, RoundTripReturnsTheInput) {
  const bool fp32 = GetParam();
  use_precision(fp32);
  for (const Shape s : kSmallShapes) {
    SCOPED_TRACE(std::to_string(s.nx) + "x" + std::to_string(s.ny));
    const ref::Field in = ref::random_field(elements(s), 7u);
    ref::Field z = in;
    ASSERT_EQ(vg_fft2d(s.nx, s.ny, 0, z.data()), 0) << ref::last_error_text();
    // The result is compared with the input undivided, so the inverse must carry the factor 1 /
    // (nx * ny), 1/120 for 12x10.
    ASSERT_EQ(vg_fft2d(s.nx, s.ny, -5, z.data()), 0) << ref::last_error_text();
    EXPECT_LT(ref::rel_l2(z, in), tolerance(fp32));
  }
}

INSTANTIATE_TEST_SUITE_P(Precisions, Fft2dProperties, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "fp32" : "fp64");
                         });

// One line of 2^25 points: its last radix-2 pass has 2^24 butterflies, more
// than one launch of 65535 workgroups of 256 covers, so the kernel's stride
// loop must reach every one of them exactly once.
TEST(Fft2dLongLine, BeyondOneLaunchGrid) {
  use_precision(true);
  // 2^24 butterflies at 256 per workgroup need 65536 workgroups, one above the limit; a line of
  // 2^24 points would need only 32768 and miss the case.
  constexpr int kN = 1 << 25;
  const ref::Field in = ref::random_field(kN, 25u);
  ref::Field got = in;
  ASSERT_EQ(vg_fft2d(kN, 1, 0, got.data()), 0) << ref::last_error_text();
  EXPECT_LT(ref::rel_l2(got, ref::expected_fft2d(kN, 1, in, false)), tolerance(true));
}

}  // namespace
