// A stack in pieces with one Vulkan call failing in one piece: every image is
// either transformed or as the caller gave it, never half-written; the images
// before the failing piece are done, the message says how many, and the next
// call transforms the whole stack again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/state_view.h"
#include "fakevk/fakevk.h"
#include "support/last_error.h"
#include "support/reference.h"
#include "vorn_gpu_vulkan.h"

namespace {

constexpr int kNx = 12, kNy = 10, kImages = 5;
constexpr size_t kImageReals = 2 * kNx * kNy;
// A binding of two images (1920 bytes each): pieces of 2, 2 and 1. Work
// memory is device-local only, so each piece is an upload, the passes and a
// download, three submissions.
constexpr const char* kScenario = "device G\nlimits storage_range=3840\n";
constexpr int kPerPiece = 2;

enum class Step { Upload = 1, Passes = 2, Download = 3 };

struct StackFault {
  int piece;  // from 1
  Step step;
  VkResult result;
};

const char* step_label(Step s) {
  return s == Step::Upload ? "vg_fft2d_many upload" : s == Step::Passes ? "vg_fft2d_many"
                                                                        : "vg_fft2d_many download";
}

std::string case_name(const StackFault& c) {
  const char* step = c.step == Step::Upload ? "upload" : c.step == Step::Passes ? "passes" : "download";
  return "piece" + std::to_string(c.piece) + "_" + step +
         (c.result == VK_ERROR_DEVICE_LOST ? "_DEVICE_LOST" : "_OUT_OF_DEVICE_MEMORY");
}

void PrintTo(const StackFault& c, std::ostream* os) { *os << case_name(c); }

// The inverse, so that on the stand-in (whose dispatches compute nothing) a
// transformed image is its input scaled, told apart from an unchanged one.
int run(ref::Field& z) { return vg_fft2d_many(kNx, kNy, kImages, 1, z.data()); }

ref::Field image(const ref::Field& f, int i) {
  return ref::Field(f.begin() + static_cast<ptrdiff_t>(i * kImageReals),
                    f.begin() + static_cast<ptrdiff_t>((i + 1) * kImageReals));
}

class StackFaults : public ::testing::TestWithParam<StackFault> {};

TEST_P(StackFaults, WholeImagesOnly) {
  const StackFault& c = GetParam();
  ASSERT_EQ(fakevk_script(kScenario), 0);
  const ref::Field input = ref::random_field(kImageReals / 2 * kImages, 41);
  ref::Field clean = input;
  ASSERT_EQ(run(clean), 0) << ref::last_error_text();
  for (int i = 0; i < kImages; ++i) ASSERT_NE(image(clean, i), image(input, i)) << "image " << i;

  const int submit = (c.piece - 1) * 3 + static_cast<int>(c.step);
  ASSERT_EQ(fakevk_fail("vkQueueSubmit", fakevk_calls("vkQueueSubmit") + submit, c.result), 0);
  ref::Field z = input;
  const int code = run(z);
  const int done = (c.piece - 1) * kPerPiece;
  const int value = static_cast<int>(c.result);
  const ref::LastError e = ref::last_error();
  EXPECT_EQ(code, 3000 - value);
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.text, std::string(step_label(c.step)) + ": " +
                        (c.result == VK_ERROR_DEVICE_LOST ? "VK_ERROR_DEVICE_LOST"
                                                          : "VK_ERROR_OUT_OF_DEVICE_MEMORY") +
                        " (" + std::to_string(value) + ") (vg_fft2d_many: images before " +
                        std::to_string(done) + " transformed, the others unchanged)");
  for (int i = 0; i < kImages; ++i)
    EXPECT_EQ(image(z, i), image(i < done ? clean : input, i))
        << "image " << i << (i < done ? " not transformed" : " changed");
  EXPECT_TRUE(vg::state_view::engine_lock_free());

  ASSERT_EQ(fakevk_fail(nullptr, 0, 0), 0);
  ref::Field again = input;
  ASSERT_EQ(run(again), 0) << ref::last_error_text();
  EXPECT_EQ(again, clean);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

std::vector<StackFault> cases() {
  std::vector<StackFault> out;
  for (int piece = 1; piece <= 3; ++piece)
    for (const Step step : {Step::Upload, Step::Passes, Step::Download})
      out.push_back({piece, step, VK_ERROR_OUT_OF_DEVICE_MEMORY});
  out.push_back({2, Step::Passes, VK_ERROR_DEVICE_LOST});
  out.push_back({3, Step::Download, VK_ERROR_DEVICE_LOST});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Pieces, StackFaults, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return case_name(info.param); });

// A piece larger than one staging chunk (two images of 32 MiB: 64 MiB, four
// chunks each way) is read back whole before any of it reaches the caller:
// a failure in its second chunk leaves both images as they were.
TEST(LargePiece, IsReadBackWhole) {
  constexpr int nx = 1024, ny = 2048, count = 2;
  ASSERT_EQ(fakevk_script(""), 0);
  const ref::Field input = ref::random_field(static_cast<size_t>(nx) * ny * count, 43);
  ref::Field clean = input;
  ASSERT_EQ(vg_fft2d_many(nx, ny, count, 1, clean.data()), 0) << ref::last_error_text();
  ASSERT_NE(clean, input);

  // Four upload chunks and the passes come first.
  constexpr int kSecondDownloadChunk = 4 + 1 + 2;
  ASSERT_EQ(fakevk_fail("vkQueueSubmit", fakevk_calls("vkQueueSubmit") + kSecondDownloadChunk,
                        VK_ERROR_OUT_OF_DEVICE_MEMORY),
            0);
  ref::Field z = input;
  EXPECT_EQ(vg_fft2d_many(nx, ny, count, 1, z.data()), 3002);
  EXPECT_EQ(ref::last_error().text,
            "vg_fft2d_many download: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2) (vg_fft2d_many: images "
            "before 0 transformed, the others unchanged)");
  EXPECT_TRUE(z == input) << "the caller's array changed";
  ASSERT_EQ(fakevk_fail(nullptr, 0, 0), 0);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

}  // namespace
