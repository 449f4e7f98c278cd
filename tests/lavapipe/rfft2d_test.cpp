// vg_rfft2d and vg_irfft2d on the device against FFTW's real transforms,
// image by image, in both precisions and on every pass path: shapes whose
// fold runs in a pass (even rows), shapes that go through the complex
// transform (odd rows, a single row or column), stacks in pieces, and
// double precision within twice FFTW's error against a long-double oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/passes.h"
#include "runtime/vk_runtime.h"
#include "support/last_error.h"
#include "support/long_double_dft.h"
#include "support/pass_paths.h"
#include "support/reference.h"
#include "vorn_gpu_vulkan.h"

namespace {

struct Stack {
  int nx;
  int ny;
  int count;
};

void PrintTo(const Stack& s, std::ostream* os) { *os << s.nx << "x" << s.ny << "x" << s.count; }

size_t samples(const Stack& s) { return static_cast<size_t>(s.nx) * static_cast<size_t>(s.ny); }
size_t spectrum_reals(const Stack& s) {
  return 2 * static_cast<size_t>(s.nx / 2 + 1) * static_cast<size_t>(s.ny);
}

// FFTW's half spectra of count real arrays back to back, unscaled.
std::vector<double> fftw_rfft(const Stack& s, std::vector<double> in) {
  std::vector<double> out(spectrum_reals(s) * s.count);
  const int n[2] = {s.ny, s.nx};
  fftw_plan plan = fftw_plan_many_dft_r2c(
      2, n, s.count, in.data(), nullptr, 1, static_cast<int>(samples(s)),
      reinterpret_cast<fftw_complex*>(out.data()), nullptr, 1, static_cast<int>(spectrum_reals(s) / 2),
      FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  return out;
}

// FFTW's real arrays of count half spectra, scaled by 1/(nx ny).
std::vector<double> fftw_irfft(const Stack& s, std::vector<double> in) {
  std::vector<double> out(samples(s) * s.count);
  const int n[2] = {s.ny, s.nx};
  fftw_plan plan = fftw_plan_many_dft_c2r(
      2, n, s.count, reinterpret_cast<fftw_complex*>(in.data()), nullptr, 1,
      static_cast<int>(spectrum_reals(s) / 2), out.data(), nullptr, 1, static_cast<int>(samples(s)),
      FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  for (double& v : out) v /= static_cast<double>(samples(s));
  return out;
}

// Relative L2 error allowed per image; FP32 carries the input's and the
// output's rounding too.
double tolerance(bool fp32) { return fp32 ? 4e-7 : 1e-13; }

void use(const char* path, bool fp32) {
  paths::use(path);
  vg_set_precision(fp32 ? 1 : 0);
  ASSERT_EQ(vg_get_precision(), fp32 ? 1 : 0) << ref::last_error_text();
}

void expect_images_match(const std::vector<double>& got, const std::vector<double>& want, int count,
                         double bound) {
  const size_t each = want.size() / count;
  for (int i = 0; i < count; ++i) {
    const auto image = [&](const std::vector<double>& f) {
      return std::vector<double>(f.begin() + static_cast<ptrdiff_t>(i * each),
                                 f.begin() + static_cast<ptrdiff_t>((i + 1) * each));
    };
    EXPECT_LT(ref::rel_l2(image(got), image(want)), bound) << "image " << i;
  }
}

// A random real stack there and back: the forward against FFTW's r2c, the
// inverse of FFTW's spectra against its c2r.
void expect_matches_fftw(const Stack& s, bool fp32) {
  const std::vector<double> in =
      ref::random_reals(samples(s) * s.count, -1.0, 1.0, 31u * s.nx + s.ny + s.count);
  std::vector<double> spectrum(spectrum_reals(s) * s.count, -7.0);
  ASSERT_EQ(vg_rfft2d(s.nx, s.ny, s.count, in.data(), spectrum.data()), 0) << ref::last_error_text();
  const std::vector<double> want = fftw_rfft(s, in);
  expect_images_match(spectrum, want, s.count, tolerance(fp32));

  const std::vector<double> given = want;
  std::vector<double> back(samples(s) * s.count, -7.0);
  ASSERT_EQ(vg_irfft2d(s.nx, s.ny, s.count, want.data(), back.data()), 0) << ref::last_error_text();
  EXPECT_EQ(want, given) << "the inverse changed its input";
  expect_images_match(back, fftw_irfft(s, want), s.count, tolerance(fp32));
}

using Case = std::tuple<Stack, bool /*fp32*/, const char* /*passes*/>;

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const auto [s, fp32, passes] = info.param;
  return std::to_string(s.nx) + "x" + std::to_string(s.ny) + "x" + std::to_string(s.count) +
         (fp32 ? "_fp32_" : "_fp64_") + passes;
}

class RealMatchesFftw : public ::testing::TestWithParam<Case> {};

TEST_P(RealMatchesFftw, ThereAndBack) {
  const auto [s, fp32, passes] = GetParam();
  use(passes, fp32);
  expect_matches_fftw(s, fp32);
}

// Even rows fold in a pass: rows of two pairs, mixed radices, counts of 1, 2
// and 7, long rows and columns that split. Odd rows, one row, one column and
// rows of one pair go through the complex transform.
const Stack kStacks[] = {
    {8, 4, 1},    {12, 10, 2}, {12, 10, 7}, {4, 2, 1},    {4, 6, 3},  {48, 64, 7},
    {98, 128, 2}, {54, 50, 1}, {4096, 3, 1}, {6, 2048, 2}, {15, 5, 2}, {21, 8, 1},
    {16, 1, 3},   {1, 16, 2},  {2, 8, 2},   {1, 1, 2},
};

INSTANTIATE_TEST_SUITE_P(Stacks, RealMatchesFftw,
                         ::testing::Combine(::testing::ValuesIn(kStacks), ::testing::Bool(),
                                            ::testing::ValuesIn(paths::kAll)),
                         case_name);

// As a real inverse transform does, the inverse ignores the part of the
// first and last columns that no real array's spectrum has: adding it (an
// anti-Hermitian column, conj(a[ny - y]) = -a[y]) changes nothing.
class RedundantParts : public ::testing::TestWithParam<std::tuple<int /*nx*/, const char*>> {};

TEST_P(RedundantParts, AreIgnored) {
  const auto [nx, passes] = GetParam();
  use(passes, false);
  const Stack s{nx, 6, 1};
  const std::vector<double> spectrum = fftw_rfft(s, ref::random_reals(samples(s), -1, 1, 5u));
  std::vector<double> odd = spectrum;
  const int width = nx / 2 + 1;
  for (int column : {0, nx / 2}) {
    if (column == nx / 2 && nx % 2 != 0) continue;
    for (int y = 0; y < s.ny; ++y) {
      const int mirror = (s.ny - y) % s.ny;
      double* e = &odd[2 * (static_cast<size_t>(y) * width + column)];
      // a[y] = (y - mirror) + i (1 + y mirror): its mirror's conjugate is -a[y].
      e[0] += y - mirror;
      e[1] += 1.0 + y * mirror;
    }
  }
  std::vector<double> want(samples(s)), got(samples(s));
  ASSERT_EQ(vg_irfft2d(s.nx, s.ny, 1, spectrum.data(), want.data()), 0) << ref::last_error_text();
  ASSERT_EQ(vg_irfft2d(s.nx, s.ny, 1, odd.data(), got.data()), 0) << ref::last_error_text();
  EXPECT_LT(ref::rel_l2(got, want), 1e-14);
}

INSTANTIATE_TEST_SUITE_P(Rows, RedundantParts,
                         ::testing::Combine(::testing::Values(8, 12, 9),
                                            ::testing::ValuesIn(paths::kAll)),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param);
                         });

// A storage binding of three complex arrays cuts seven into pieces: of 4 and
// 3 half spectra, or of 3, 3 and 1 arrays where the complex transform runs.
class RealInPieces : public ::testing::TestWithParam<std::tuple<bool /*fp32*/, const char*>> {};

TEST_P(RealInPieces, EveryPieceMatchesFftw) {
  const auto [fp32, passes] = GetParam();
  const Stack s{12, 10, 7};
  vg::cap_storage_range(3 * samples(s) * (fp32 ? 8 : 16));
  use(passes, fp32);
  int submissions = 0;
  gx::set_dispatch_times_sink([&](const char* label, const std::vector<gx::DispatchTime>&) {
    if (std::strcmp(label, "vg_rfft2d") == 0 || std::strcmp(label, "vg_irfft2d") == 0) ++submissions;
  });
  expect_matches_fftw(s, fp32);
  gx::set_dispatch_times_sink({});
  vg::cap_storage_range(0);
  EXPECT_EQ(submissions, std::strcmp(passes, "radix") == 0 ? 6 : 4);
}

INSTANTIATE_TEST_SUITE_P(Paths, RealInPieces,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(paths::kAll)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "fp32_" : "fp64_") +
                                  std::get<1>(info.param);
                         });

// Double precision within twice FFTW's error against the long-double
// oracle, on the half spectrum and on the real array it comes back to.
class RealAccuracy : public ::testing::TestWithParam<std::tuple<Stack, const char*>> {};

TEST_P(RealAccuracy, WithinTwiceFftwError) {
  const auto [s, passes] = GetParam();
  use(passes, false);
  const std::vector<double> in = ref::random_reals(samples(s), -1.0, 1.0, 17u * s.nx + s.ny);
  ref::Field complex_in(2 * samples(s), 0.0);
  for (size_t i = 0; i < samples(s); ++i) complex_in[2 * i] = in[i];
  const oracle::Field exact_full = oracle::dft2d(s.nx, s.ny, complex_in, false);
  oracle::Field exact(spectrum_reals(s));
  const int width = s.nx / 2 + 1;
  for (int y = 0; y < s.ny; ++y)
    for (int x = 0; x < width; ++x)
      for (int part = 0; part < 2; ++part)
        exact[2 * (static_cast<size_t>(y) * width + x) + part] =
            exact_full[2 * (static_cast<size_t>(y) * s.nx + x) + part];

  std::vector<double> got(spectrum_reals(s));
  ASSERT_EQ(vg_rfft2d(s.nx, s.ny, 1, in.data(), got.data()), 0) << ref::last_error_text();
  const double fftw_error = oracle::rel_l2(fftw_rfft(s, in), exact);
  EXPECT_LE(oracle::rel_l2(got, exact), 2.0 * fftw_error) << "FFTW's error " << fftw_error;

  // Back from the exact spectrum rounded to doubles, against the oracle's
  // inverse of the same (whole) spectrum.
  const ref::Field rounded_full(exact_full.begin(), exact_full.end());
  const oracle::Field exact_inverse = oracle::dft2d(s.nx, s.ny, rounded_full, true);
  oracle::Field exact_back(samples(s));
  for (size_t i = 0; i < samples(s); ++i) exact_back[i] = exact_inverse[2 * i];
  std::vector<double> spectrum(exact.begin(), exact.end());
  std::vector<double> back(samples(s));
  ASSERT_EQ(vg_irfft2d(s.nx, s.ny, 1, spectrum.data(), back.data()), 0) << ref::last_error_text();
  const double fftw_back = oracle::rel_l2(fftw_irfft(s, spectrum), exact_back);
  EXPECT_LE(oracle::rel_l2(back, exact_back), 2.0 * fftw_back) << "FFTW's error " << fftw_back;
}

const Stack kAccuracyShapes[] = {{686, 486, 1}, {420, 1260, 1}, {256, 256, 1}, {2048, 2048, 1}};

INSTANTIATE_TEST_SUITE_P(Shapes, RealAccuracy,
                         ::testing::Combine(::testing::ValuesIn(kAccuracyShapes),
                                            ::testing::ValuesIn(paths::kAll)),
                         [](const auto& info) {
                           const Stack& s = std::get<0>(info.param);
                           return std::to_string(s.nx) + "x" + std::to_string(s.ny) + "_" +
                                  std::get<1>(info.param);
                         });

}  // namespace
