// A stack in pieces with one Vulkan call failing in one piece: every image is
// either transformed or as the caller gave it, never half-written; the images
// before the failing piece are done, the message says how many, and the next
// call transforms the whole stack again. The same for the stacks of the real
// transforms, whose output is an array of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/state_view.h"
#include "fakevk/fakevk.h"
#include "support/last_error.h"
#include "support/reference.h"
#include "vorn_gpu_vulkan.h"

namespace {

constexpr int kNx = 12, kNy = 10, kImages = 5;
constexpr size_t kSamples = kNx * kNy;
constexpr size_t kComplexReals = 2 * kSamples;
constexpr size_t kSpectrumReals = 2 * (kNx / 2 + 1) * kNy;
// A binding of 3840 bytes: two complex images (1920 bytes each), pieces of 2,
// 2 and 1; three half spectra (1120 bytes each), pieces of 3 and 2. Work
// memory is device-local only, so each piece is an upload, the passes and a
// download, three submissions.
constexpr const char* kScenario = "device G\nlimits storage_range=3840\n";

// One stack operation on z: the complex one in place, the real ones from the
// front of z (kImages inputs) into the rest (kImages outputs).
struct StackOp {
  const char* who;
  int per_piece;
  size_t in_reals;   // an image's, at the front of z; 0: in place
  size_t out_reals;  // an image's
  int (*run)(ref::Field& z);
};

// The inverses, so that on the stand-in (whose dispatches compute nothing) a
// transformed image is its input scaled, told apart from an unchanged one;
// the real forward's output is its input moved, as telling.
const StackOp kMany{"vg_fft2d_many", 2, 0, kComplexReals,
                    [](ref::Field& z) { return vg_fft2d_many(kNx, kNy, kImages, 1, z.data()); }};
const StackOp kReal{"vg_rfft2d", 3, kSamples, kSpectrumReals, [](ref::Field& z) {
                      return vg_rfft2d(kNx, kNy, kImages, z.data(), z.data() + kImages * kSamples);
                    }};
const StackOp kInverseReal{"vg_irfft2d", 3, kSpectrumReals, kSamples, [](ref::Field& z) {
                             return vg_irfft2d(kNx, kNy, kImages, z.data(),
                                               z.data() + kImages * kSpectrumReals);
                           }};

enum class Step { Upload = 1, Passes = 2, Download = 3 };

struct StackFault {
  const StackOp* op;
  int piece;  // from 1
  Step step;
  VkResult result;
};

std::string step_label(const StackOp& op, Step s) {
  return std::string(op.who) + (s == Step::Upload ? " upload" : s == Step::Passes ? "" : " download");
}

std::string case_name(const StackFault& c) {
  const char* step = c.step == Step::Upload ? "upload" : c.step == Step::Passes ? "passes" : "download";
  return std::string(c.op->who + 3) + "_piece" + std::to_string(c.piece) + "_" + step +
         (c.result == VK_ERROR_DEVICE_LOST ? "_DEVICE_LOST" : "_OUT_OF_DEVICE_MEMORY");
}

void PrintTo(const StackFault& c, std::ostream* os) { *os << case_name(c); }

// Image i of the operation's output within z.
ref::Field image(const StackOp& op, const ref::Field& z, int i) {
  const auto at = z.begin() + static_cast<ptrdiff_t>(op.in_reals * kImages + i * op.out_reals);
  return ref::Field(at, at + static_cast<ptrdiff_t>(op.out_reals));
}

class StackFaults : public ::testing::TestWithParam<StackFault> {};

TEST_P(StackFaults, WholeImagesOnly) {
  const StackFault& c = GetParam();
  const StackOp& op = *c.op;
  ASSERT_EQ(fakevk_script(kScenario), 0);
  const ref::Field input = ref::random_reals((op.in_reals + op.out_reals) * kImages, -1, 1, 41);
  ref::Field clean = input;
  ASSERT_EQ(op.run(clean), 0) << ref::last_error_text();
  for (int i = 0; i < kImages; ++i) ASSERT_NE(image(op, clean, i), image(op, input, i)) << "image " << i;

  const int submit = (c.piece - 1) * 3 + static_cast<int>(c.step);
  ASSERT_EQ(fakevk_fail("vkQueueSubmit", fakevk_calls("vkQueueSubmit") + submit, c.result), 0);
  ref::Field z = input;
  const int code = op.run(z);
  const int done = (c.piece - 1) * op.per_piece;
  const int value = static_cast<int>(c.result);
  const ref::LastError e = ref::last_error();
  EXPECT_EQ(code, 3000 - value);
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.text, step_label(op, c.step) + ": " +
                        (c.result == VK_ERROR_DEVICE_LOST ? "VK_ERROR_DEVICE_LOST"
                                                          : "VK_ERROR_OUT_OF_DEVICE_MEMORY") +
                        " (" + std::to_string(value) + ") (" + op.who + ": images before " +
                        std::to_string(done) + " transformed, the others unchanged)");
  // The input, and the clean run's output for the images before the piece.
  ref::Field want = input;
  const size_t out_at = op.in_reals * kImages;
  std::copy_n(clean.begin() + static_cast<ptrdiff_t>(out_at), done * op.out_reals,
              want.begin() + static_cast<ptrdiff_t>(out_at));
  for (int i = 0; i < kImages; ++i)
    EXPECT_EQ(image(op, z, i), image(op, want, i))
        << "image " << i << (i < done ? " not transformed" : " changed");
  EXPECT_EQ(z, want) << "the input changed";
  EXPECT_TRUE(vg::state_view::engine_lock_free());

  ASSERT_EQ(fakevk_fail(nullptr, 0, 0), 0);
  ref::Field again = input;
  ASSERT_EQ(op.run(again), 0) << ref::last_error_text();
  EXPECT_EQ(again, clean);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

std::vector<StackFault> cases() {
  std::vector<StackFault> out;
  for (const StackOp* op : {&kMany, &kReal, &kInverseReal}) {
    const int pieces = (kImages + op->per_piece - 1) / op->per_piece;
    for (int piece = 1; piece <= pieces; ++piece)
      for (const Step step : {Step::Upload, Step::Passes, Step::Download})
        out.push_back({op, piece, step, VK_ERROR_OUT_OF_DEVICE_MEMORY});
    out.push_back({op, 2, Step::Passes, VK_ERROR_DEVICE_LOST});
    out.push_back({op, pieces, Step::Download, VK_ERROR_DEVICE_LOST});
  }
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
