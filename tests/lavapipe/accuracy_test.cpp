// Double-precision vg_fft2d is as accurate as FFTW: against a long-double
// oracle its relative L2 error stays within twice FFTW's on the same input, on
// the per-radix passes and on the generated passes alike, as planned here and as
// planned for a GPU.
#include <gtest/gtest.h>

#include <cstdlib>

#include <ostream>
#include <string>
#include <tuple>

#include "support/last_error.h"
#include "support/long_double_dft.h"
#include "support/pass_paths.h"
#include "support/reference.h"
#include "vorn_gpu_vulkan.h"

namespace {

struct Shape {
  int nx;
  int ny;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.nx << "x" << s.ny; }

// Allowed ratio of the library's error to FFTW's.
constexpr double kRatio = 2.0;
// FFTW's own error on these inputs is a few 1e-16; above this the oracle is wrong.
constexpr double kFftwError = 1e-15;


using Case = std::tuple<Shape, bool /*inverse*/, const char* /*passes*/>;

class Fp64Accuracy : public ::testing::TestWithParam<Case> {};

TEST_P(Fp64Accuracy, WithinTwiceFftwError) {
  const auto [s, inverse, passes] = GetParam();
  paths::use(passes);
  vg_set_precision(0);
  ASSERT_EQ(vg_get_precision(), 0) << ref::last_error_text();
  const size_t count = static_cast<size_t>(s.nx) * static_cast<size_t>(s.ny);
  const ref::Field in = ref::random_field(count, 17u * s.nx + s.ny + inverse);

  const oracle::Field exact = oracle::dft2d(s.nx, s.ny, in, inverse);
  const double fftw_error = oracle::rel_l2(ref::expected_fft2d(s.nx, s.ny, in, inverse), exact);
  ref::Field got = in;
  ASSERT_EQ(vg_fft2d(s.nx, s.ny, inverse, got.data()), 0) << ref::last_error_text();
  const double error = oracle::rel_l2(got, exact);

  RecordProperty("vorn_error", oracle::error_text(error));
  RecordProperty("fftw_error", oracle::error_text(fftw_error));
  ASSERT_LT(fftw_error, kFftwError);
  EXPECT_LE(error, kRatio * fftw_error) << "FFTW's error " << fftw_error;
}

// 1xN and Nx1, powers of 3, 5 and 7 alone and with 2s and 4s, every radix in
// one shape, and squares up to 2048x2048.
const Shape kShapes[] = {
    {1, 16384}, {16384, 1}, {1, 2401},  {6561, 1},   {2187, 3},  {2401, 5},    {3125, 8},
    {686, 486}, {375, 98},  {210, 210}, {420, 1260}, {256, 256}, {1000, 1000}, {2048, 2048},
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const auto [s, inverse, passes] = info.param;
  return std::to_string(s.nx) + "x" + std::to_string(s.ny) + (inverse ? "_inverse_" : "_forward_") +
         passes;
}

// 177147 x 48: the columns are more tiles than one row of a launch grid
// holds, so the grid has rows and its last row workgroups past the end,
// which must return before touching anything.
class ManyTiles : public ::testing::TestWithParam<const char*> {};

TEST_P(ManyTiles, TheGridHasRows) {
  paths::use(GetParam());
  vg_set_precision(0);
  ASSERT_EQ(vg_get_precision(), 0) << ref::last_error_text();
  constexpr int nx = 177147, ny = 48;
  const ref::Field in = ref::random_field(static_cast<size_t>(nx) * ny, 5u);
  ref::Field got = in;
  ASSERT_EQ(vg_fft2d(nx, ny, 0, got.data()), 0) << ref::last_error_text();
  EXPECT_LT(ref::rel_l2(got, ref::expected_fft2d(nx, ny, in, false)), 1e-13);
}

INSTANTIATE_TEST_SUITE_P(Paths, ManyTiles, ::testing::Values("tiles", "gpu_tiles"));

INSTANTIATE_TEST_SUITE_P(Shapes, Fp64Accuracy,
                         ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::Bool(),
                                            ::testing::ValuesIn(paths::kAll)),
                         case_name);

}  // namespace
