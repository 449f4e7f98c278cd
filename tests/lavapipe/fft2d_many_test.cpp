// vg_fft2d_many on the device against FFTW's batched plan, image by image, in
// both precisions and on every pass path: stacks that fit at once, and stacks
// cut into pieces by a small storage binding.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/passes.h"
#include "runtime/vk_runtime.h"
#include "support/last_error.h"
#include "support/pass_paths.h"
#include "support/reference.h"
#include "vorn_gpu_vulkan.h"

namespace {

struct Stack {
  int nx;
  int ny;
  int count;
  bool inverse;
};

void PrintTo(const Stack& s, std::ostream* os) {
  *os << s.nx << "x" << s.ny << "x" << s.count << (s.inverse ? "_inverse" : "_forward");
}

// Relative L2 error allowed per image; FP32 also carries the input rounding.
double tolerance(bool fp32) { return fp32 ? 2e-6 : 1e-13; }

size_t image_reals(const Stack& s) { return 2 * static_cast<size_t>(s.nx) * static_cast<size_t>(s.ny); }

void use(const char* path, bool fp32) {
  paths::use(path);
  vg_set_precision(fp32 ? 1 : 0);
  ASSERT_EQ(vg_get_precision(), fp32 ? 1 : 0) << ref::last_error_text();
}

// Transforms a random stack and compares every image with FFTW's.
void expect_matches_fftw(const Stack& s, bool fp32) {
  const ref::Field in = ref::random_field(image_reals(s) / 2 * s.count, 31u * s.nx + s.ny + s.count);
  ref::Field got = in;
  ASSERT_EQ(vg_fft2d_many(s.nx, s.ny, s.count, s.inverse, got.data()), 0) << ref::last_error_text();
  const ref::Field want = ref::expected_fft2d_many(s.nx, s.ny, s.count, in, s.inverse);
  const size_t reals = image_reals(s);
  for (int i = 0; i < s.count; ++i) {
    const auto slice = [&](const ref::Field& f) {
      return ref::Field(f.begin() + static_cast<ptrdiff_t>(i * reals),
                        f.begin() + static_cast<ptrdiff_t>((i + 1) * reals));
    };
    EXPECT_LT(ref::rel_l2(slice(got), slice(want)), tolerance(fp32)) << "image " << i;
  }
}

using Case = std::tuple<Stack, bool /*fp32*/, const char* /*passes*/>;

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const auto [s, fp32, passes] = info.param;
  return std::to_string(s.nx) + "x" + std::to_string(s.ny) + "x" + std::to_string(s.count) +
         (s.inverse ? "_inverse" : "_forward") + (fp32 ? "_fp32_" : "_fp64_") + passes;
}

class StackMatchesFftw : public ::testing::TestWithParam<Case> {};

TEST_P(StackMatchesFftw, ImageByImage) {
  const auto [s, fp32, passes] = GetParam();
  use(passes, fp32);
  expect_matches_fftw(s, fp32);
}

// One image, two and seven; columns of nx = 1 and rows of ny = 1 (the stack
// as more lines), mixed radices, and axes long enough to split.
const Stack kStacks[] = {
    {12, 10, 1, false}, {12, 10, 2, true},  {12, 10, 7, false}, {1, 16, 7, true},
    {16, 1, 7, false},  {64, 48, 7, true},  {27, 32, 2, false}, {128, 98, 2, true},
};

INSTANTIATE_TEST_SUITE_P(Stacks, StackMatchesFftw,
                         ::testing::Combine(::testing::ValuesIn(kStacks), ::testing::Bool(),
                                            ::testing::ValuesIn(paths::kAll)),
                         case_name);

// A storage binding of three images cuts seven into pieces of 3, 3 and 1 (the
// last piece's passes run over the plan's whole buffers); one smaller than an
// image takes the images one by one on buffer addresses.
struct PieceCase {
  int binding_images;  // 0: less than one image
  int submissions;
};

using PieceParams = std::tuple<PieceCase, bool /*fp32*/, const char* /*passes*/>;

std::string pieces_name(const ::testing::TestParamInfo<PieceParams>& info) {
  const auto [pieces, fp32, passes] = info.param;
  return "binding_" + std::to_string(pieces.binding_images) + "_images" +
         (fp32 ? "_fp32_" : "_fp64_") + passes;
}

class StackInPieces : public ::testing::TestWithParam<PieceParams> {};

TEST_P(StackInPieces, EveryPieceMatchesFftw) {
  const auto [pieces, fp32, passes] = GetParam();
  const Stack s{12, 10, 7, true};
  const uint64_t image_bytes = image_reals(s) / 2 * (fp32 ? 8 : 16);
  vg::cap_storage_range(pieces.binding_images > 0 ? pieces.binding_images * image_bytes
                                                  : image_bytes / 2);
  use(passes, fp32);
  int submissions = 0;
  gx::set_dispatch_times_sink([&](const char* label, const std::vector<gx::DispatchTime>&) {
    if (std::strcmp(label, "vg_fft2d_many") == 0) ++submissions;
  });
  expect_matches_fftw(s, fp32);
  gx::set_dispatch_times_sink({});
  vg::cap_storage_range(0);
  EXPECT_EQ(submissions, pieces.submissions);
}

INSTANTIATE_TEST_SUITE_P(Pieces, StackInPieces,
                         ::testing::Combine(::testing::Values(PieceCase{3, 3}, PieceCase{0, 7}),
                                            ::testing::Bool(), ::testing::ValuesIn(paths::kAll)),
                         pieces_name);

}  // namespace
