// vg_fft_project on the device against a host model built on FFTW, on the
// per-radix passes (with the projection kernel between them) and on the tile
// passes (which apply the weight and the constraint themselves).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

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

void use_passes(const char* passes) { paths::use(passes); }

void use_precision(bool fp32) {
  vg_set_precision(fp32 ? 1 : -1);
  ASSERT_EQ(vg_get_precision(), fp32 ? 1 : 0) << ref::last_error_text();
}

// Deterministic mask marking about a third of the samples, with assorted
// nonzero byte values.
std::vector<unsigned char> third_mask(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> mask(n);
  for (unsigned char& m : mask)
    m = gen() % 3 == 0 ? static_cast<unsigned char>(1 + gen() % 255) : 0;
  if (n == 1) mask[0] = 1;
  return mask;
}

// Complex data, or real data (z and z0) where the loop may run on real
// transforms: always with a symmetric window (w(x, y) = w(-x, -y)), where
// each iteration makes the unknown samples real with any window.
enum class Data { Complex, Real, RealSymmetric };

const char* data_name(Data d) {
  return d == Data::Complex ? "complex" : d == Data::Real ? "real" : "real_symmetric";
}

struct Problem {
  int nx;
  int ny;
  ref::Field z;
  std::vector<double> window;
  ref::Field z0;
  std::vector<unsigned char> mask;

  Problem(int nx, int ny, uint32_t seed, Data data = Data::Complex)
      : nx(nx),
        ny(ny),
        z(ref::random_field(size(), seed)),
        window(ref::random_reals(size(), 0.0, 1.0, seed + 1)),
        z0(ref::random_field(size(), seed + 2)),
        mask(third_mask(size(), seed + 3)) {
    if (data == Data::Complex) return;
    for (size_t j = 0; j < size(); ++j) z[2 * j + 1] = z0[2 * j + 1] = 0.0;
    if (data == Data::Real) return;
    const std::vector<double> w = window;
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        window[static_cast<size_t>(y) * nx + x] =
            0.5 * (w[static_cast<size_t>(y) * nx + x] +
                   w[static_cast<size_t>((ny - y) % ny) * nx + (nx - x) % nx]);
  }
  size_t size() const { return static_cast<size_t>(nx) * static_cast<size_t>(ny); }
};

using ProjectCase = std::tuple<Shape, bool /*fp32*/, const char* /*passes*/, Data>;

class Project : public ::testing::TestWithParam<ProjectCase> {};

TEST_P(Project, MatchesHostModel) {
  const auto [s, fp32, passes, data] = GetParam();
  use_passes(passes);
  use_precision(fp32);
  const double tol = fp32 ? 1e-5 : 1e-12;
  const Problem p(s.nx, s.ny, 11u, data);
  for (const int flags : {0, 1, 2, 3, 4, 7})
    for (const bool masked : {false, true})
      for (const int iters : {1, 2, 5}) {
        SCOPED_TRACE("flags " + std::to_string(flags) + (masked ? ", mask" : ", no mask") + ", " +
                     std::to_string(iters) + " iterations");
        const double* z0 = masked ? p.z0.data() : nullptr;
        const unsigned char* mask = masked ? p.mask.data() : nullptr;
        ref::Field got = p.z;
        ASSERT_EQ(vg_fft_project(s.nx, s.ny, iters, flags, got.data(), p.window.data(), z0, mask),
                  0)
            << ref::last_error_text();
        const ref::Field want =
            ref::project_model(s.nx, s.ny, iters, flags, p.z, p.window, z0, mask);
        EXPECT_LT(ref::rel_l2(got, want), tol);
      }
}

// Besides small and one-dimensional shapes, an axis too long for one pass
// each way: the other axis still goes there and back in one. Real data of
// even rows (of two pairs at the least) runs on real transforms (512 x 12
// with its half spectrum stored 264 wide); odd rows and rows of one pair
// take the complex ones.
const Shape kShapes[] = {{12, 10}, {64, 48}, {1, 16}, {20, 1}, {1, 1},  {4, 8192},
                         {8192, 4}, {4, 2},  {2, 6},  {15, 4}, {512, 12}};

std::string shape_name(const ::testing::TestParamInfo<ProjectCase>& info) {
  const auto [s, fp32, passes, data] = info.param;
  return std::to_string(s.nx) + "x" + std::to_string(s.ny) + (fp32 ? "_fp32_" : "_fp64_") + passes +
         "_" + data_name(data);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Project,
                         ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::Bool(),
                                            ::testing::ValuesIn(paths::kAll),
                                            ::testing::Values(Data::Complex, Data::Real,
                                                              Data::RealSymmetric)),
                         shape_name);

// In double precision the loop is as accurate as the same loop run with FFTW
// (on real data, with FFTW's real transforms): against a long-double model
// its error stays within twice the FFTW model's.
class ProjectAccuracy : public ::testing::TestWithParam<std::tuple<Shape, const char*, Data>> {};

TEST_P(ProjectAccuracy, WithinTwiceTheFftwModelsError) {
  const auto [s, passes, data] = GetParam();
  use_passes(passes);
  use_precision(false);
  const Problem p(s.nx, s.ny, 61u, data);
  for (const int flags : {1, 2}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    constexpr int kIters = 4;
    const oracle::Field exact =
        oracle::project(s.nx, s.ny, kIters, flags, p.z, p.window, p.z0.data(), p.mask.data());
    // Real data against the same loop on FFTW's real transforms.
    const auto model = data == Data::Complex ? ref::project_model : ref::project_model_real;
    const double fftw_error = oracle::rel_l2(
        model(s.nx, s.ny, kIters, flags, p.z, p.window, p.z0.data(), p.mask.data()), exact);
    ref::Field got = p.z;
    ASSERT_EQ(vg_fft_project(s.nx, s.ny, kIters, flags, got.data(), p.window.data(), p.z0.data(),
                             p.mask.data()),
              0)
        << ref::last_error_text();
    const double error = oracle::rel_l2(got, exact);
    RecordProperty("vorn_error_flags_" + std::to_string(flags), oracle::error_text(error));
    RecordProperty("fftw_error_flags_" + std::to_string(flags), oracle::error_text(fftw_error));
    ASSERT_LT(fftw_error, 1e-15);  // a larger one means a broken model
    EXPECT_LE(error, 2.0 * fftw_error) << "FFTW model's error " << fftw_error;
  }
}

// Every radix, and a power of two beside a power of 3 times 2s.
const Shape kAccuracyShapes[] = {{210, 210}, {256, 162}};

INSTANTIATE_TEST_SUITE_P(
    Shapes, ProjectAccuracy,
    ::testing::Combine(::testing::ValuesIn(kAccuracyShapes), ::testing::ValuesIn(paths::kAll),
                       ::testing::Values(Data::Complex, Data::RealSymmetric)),
    [](const ::testing::TestParamInfo<std::tuple<Shape, const char*, Data>>& info) {
      const Shape s = std::get<0>(info.param);
      return std::to_string(s.nx) + "x" + std::to_string(s.ny) + "_" + std::get<1>(info.param) +
             "_" + data_name(std::get<2>(info.param));
    });

class ProjectProperties : public ::testing::TestWithParam<std::tuple<bool, const char*>> {
 protected:
  // The precision of the case, on its pass path.
  bool use_case() {
    const auto [fp32, passes] = GetParam();
    use_passes(passes);
    use_precision(fp32);
    return fp32;
  }
};

// Marked samples end every constrained iteration exactly at z0 (as float in
// FP32), and with flags bit 0 every other sample is exactly real.
TEST_P(ProjectProperties, KnownSamplesEndExactlyAtZ0) {
  const bool fp32 = use_case();
  const Problem p(12, 10, 21u);
  const ref::Field known = fp32 ? ref::rounded_to_float(p.z0) : p.z0;
  for (const int flags : {0, 1})
    for (const int iters : {1, 3}) {
      SCOPED_TRACE("flags " + std::to_string(flags) + ", " + std::to_string(iters) + " iterations");
      ref::Field z = p.z;
      ASSERT_EQ(vg_fft_project(p.nx, p.ny, iters, flags, z.data(), p.window.data(), p.z0.data(),
                               p.mask.data()),
                0)
          << ref::last_error_text();
      for (size_t j = 0; j < p.size(); ++j) {
        if (p.mask[j]) {
          EXPECT_EQ(std::memcmp(&z[2 * j], &known[2 * j], 2 * sizeof(double)), 0)
              << "sample " << j << ": got (" << z[2 * j] << ", " << z[2 * j + 1] << "), want ("
              << known[2 * j] << ", " << known[2 * j + 1] << ")";
        } else if (flags & 1) {
          EXPECT_EQ(z[2 * j + 1], 0.0) << "sample " << j;
        }
      }
    }
}

TEST_P(ProjectProperties, WindowOfOnesIsTheIdentity) {
  const bool fp32 = use_case();
  const Problem p(12, 10, 31u);
  const std::vector<double> ones(p.size(), 1.0);
  ref::Field z = p.z;
  ASSERT_EQ(vg_fft_project(p.nx, p.ny, 5, 0, z.data(), ones.data(), nullptr, nullptr), 0)
      << ref::last_error_text();
  EXPECT_LT(ref::rel_l2(z, p.z), fp32 ? 1e-5 : 1e-13);
}

// flags 2 with one iteration skips the only constraint (the mask is ignored):
// the same spectral filter as two vg_fft2d calls around the window.
TEST_P(ProjectProperties, SingleUnconstrainedIterationIsTheSpectralFilter) {
  const bool fp32 = use_case();
  const Problem p(12, 10, 41u);
  ref::Field filtered = p.z;
  ASSERT_EQ(vg_fft2d(p.nx, p.ny, 0, filtered.data()), 0) << ref::last_error_text();
  for (size_t j = 0; j < p.size(); ++j) {
    filtered[2 * j] *= p.window[j];
    filtered[2 * j + 1] *= p.window[j];
  }
  ASSERT_EQ(vg_fft2d(p.nx, p.ny, 1, filtered.data()), 0) << ref::last_error_text();

  ref::Field z = p.z;
  ASSERT_EQ(vg_fft_project(p.nx, p.ny, 1, 2, z.data(), p.window.data(), p.z0.data(), p.mask.data()),
            0)
      << ref::last_error_text();
  EXPECT_LT(ref::rel_l2(z, filtered), fp32 ? 1e-5 : 1e-13);
}

// A long run, which the library submits in several batches, ends bit for bit
// where the same run split into calls of one submission each ends (each
// result the next call's z, flag bit 1 on the last call only).
TEST_P(ProjectProperties, BatchedRunEqualsShortCalls) {
  use_case();
  const Problem p(12, 10, 51u);
  constexpr int kCalls = 20, kPerCall = 2;  // a call of 2 iterations is one submission
  for (const int flags : {0, 1, 2, 3}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    ref::Field whole = p.z, split = p.z;
    ASSERT_EQ(vg_fft_project(p.nx, p.ny, kCalls * kPerCall, flags, whole.data(), p.window.data(),
                             p.z0.data(), p.mask.data()),
              0)
        << ref::last_error_text();
    for (int call = 1; call <= kCalls; ++call)
      ASSERT_EQ(vg_fft_project(p.nx, p.ny, kPerCall, call == kCalls ? flags : flags & 1,
                               split.data(), p.window.data(), p.z0.data(), p.mask.data()),
                0)
          << ref::last_error_text();
    EXPECT_EQ(std::memcmp(whole.data(), split.data(), whole.size() * sizeof(double)), 0);
  }
}

// Calls on one plan each take their own window, mask and known values: none
// of them lingers on the device into the next call (a mask's markers into a
// call without one, one call's weights or known values into another's).
TEST_P(ProjectProperties, EachCallTakesItsOwnInputs) {
  const bool fp32 = use_case();
  const Problem a(40, 36, 71u), b(40, 36, 81u);
  struct Call {
    const Problem* inputs;
    bool masked;
    int flags;
  };
  const Call calls[] = {{&a, true, 1}, {&a, false, 1}, {&b, true, 0}, {&a, true, 0},
                        {&b, false, 0}, {&b, true, 1}};
  for (size_t i = 0; i < std::size(calls); ++i) {
    const Call& c = calls[i];
    SCOPED_TRACE("call " + std::to_string(i));
    const double* z0 = c.masked ? c.inputs->z0.data() : nullptr;
    const unsigned char* mask = c.masked ? c.inputs->mask.data() : nullptr;
    ref::Field z = a.z;
    ASSERT_EQ(vg_fft_project(a.nx, a.ny, 2, c.flags, z.data(), c.inputs->window.data(), z0, mask), 0)
        << ref::last_error_text();
    const ref::Field want =
        ref::project_model(a.nx, a.ny, 2, c.flags, a.z, c.inputs->window, z0, mask);
    EXPECT_LT(ref::rel_l2(z, want), fp32 ? 1e-5 : 1e-12);
  }
}

// A 64x64 signal whose spectrum lives in a 9x9 low-frequency block, known on a
// random third of its samples, is recovered by iterating with the band's
// indicator as the window.
TEST_P(ProjectProperties, RecoversBandLimitedSignal) {
  use_case();
  constexpr int kN = 64;
  constexpr int kHalfBand = 4;
  const auto in_band = [](int k) { return k <= kHalfBand || k >= kN - kHalfBand; };
  std::vector<double> window(kN * kN, 0.0);
  ref::Field spectrum = ref::random_field(kN * kN, 51u);
  for (int ky = 0; ky < kN; ++ky)
    for (int kx = 0; kx < kN; ++kx) {
      const int j = ky * kN + kx;
      if (in_band(kx) && in_band(ky)) {
        window[j] = 1.0;
      } else {
        spectrum[2 * j] = spectrum[2 * j + 1] = 0.0;
      }
    }
  const ref::Field signal = ref::expected_fft2d(kN, kN, spectrum, true);

  std::mt19937 gen(52u);
  std::vector<unsigned char> mask(kN * kN);
  ref::Field z(2 * kN * kN, 0.0);
  for (size_t j = 0; j < mask.size(); ++j) {
    mask[j] = gen() % 3 == 0;
    if (mask[j]) {
      z[2 * j] = signal[2 * j];
      z[2 * j + 1] = signal[2 * j + 1];
    }
  }
  ASSERT_GT(ref::rel_l2(z, signal), 0.5);
  ASSERT_EQ(vg_fft_project(kN, kN, 200, 0, z.data(), window.data(), signal.data(), mask.data()), 0)
      << ref::last_error_text();
  EXPECT_LT(ref::rel_l2(z, signal), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Precisions, ProjectProperties, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(paths::kAll)),
    [](const ::testing::TestParamInfo<std::tuple<bool, const char*>>& info) {
      return std::string(std::get<0>(info.param) ? "fp32_" : "fp64_") + std::get<1>(info.param);
    });

}  // namespace
