// Exports that must work without any device: the version, the per-thread last
// error, and the argument and size checks of the transforms. The test runs
// where no Vulkan driver is reachable, so any device access would surface as a
// different code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/last_error.h"
#include "vorn_gpu_vulkan.h"

namespace {

using ref::last_error;
using ref::LastError;

// The arrays the calls get: z (kArrayReals doubles, which a call must leave
// as it was) and, for the real transforms, an input that is not z.
constexpr size_t kArrayReals = 64;
const double kRealInput[kArrayReals] = {};

// What a real transform that gets to the device reports here: the driver
// is missing, and no image was written.
const std::string kRealNoDriver =
    "No Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER) (vg_rfft2d: images before 0 transformed, the "
    "others unchanged)";
const std::string kInverseRealNoDriver =
    "No Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER) (vg_irfft2d: images before 0 transformed, the "
    "others unchanged)";

// A failure to provoke: -2 with "vg_fft2d: bad arguments".
int fail_fft2d() {
  double d[2] = {};
  return vg_fft2d(0, 1, 0, d);
}

// A guarded call that succeeds without a device.
int succeed_project() {
  double z[2] = {1.0, 2.0};
  const double w[1] = {1.0};
  return vg_fft_project(1, 1, 0, 0, z, w, nullptr, nullptr);
}

TEST(Exports, AbiVersionIsOne) { EXPECT_EQ(vg_abi_version(), 1); }

TEST(LastError, ClearBeforeAnyFailure) {
  const LastError e = last_error();
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.text, "");
}

TEST(LastError, CopiesAtMostSizeMinusOneCharacters) {
  ASSERT_EQ(fail_fft2d(), -2);
  char buf[32];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(vg_last_error(nullptr, 0), -2);
  EXPECT_EQ(vg_last_error(nullptr, 16), -2);
  EXPECT_EQ(vg_last_error(buf, 0), -2);
  EXPECT_EQ(vg_last_error(buf, -1), -2);
  EXPECT_EQ(buf[0], '#') << "size <= 0 must write nothing";

  EXPECT_EQ(vg_last_error(buf, 1), -2);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '#');

  EXPECT_EQ(vg_last_error(buf, 5), -2);
  EXPECT_STREQ(buf, "vg_f");
  EXPECT_EQ(buf[5], '#');

  EXPECT_EQ(vg_last_error(buf, sizeof buf), -2);
  EXPECT_STREQ(buf, "vg_fft2d: bad arguments");
}

TEST(LastError, RepeatedReadsAgree) {
  ASSERT_EQ(fail_fft2d(), -2);
  const LastError first = last_error();
  const LastError second = last_error();
  EXPECT_EQ(first.code, -2);
  EXPECT_EQ(first.text, "vg_fft2d: bad arguments");
  EXPECT_EQ(second.code, first.code);
  EXPECT_EQ(second.text, first.text);
}

TEST(LastError, NextGuardedCallClearsIt) {
  ASSERT_EQ(fail_fft2d(), -2);
  ASSERT_EQ(succeed_project(), 0);
  const LastError e = last_error();
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.text, "");
}

TEST(LastError, IsPerThread) {
  ASSERT_EQ(fail_fft2d(), -2);
  LastError seen_by_other{}, after_own_failure{}, after_own_success{};
  std::thread other([&] {
    seen_by_other = last_error();
    double z[2] = {};
    const double w[1] = {1.0};
    vg_fft_project(11, 1, 1, 0, z, w, nullptr, nullptr);
    after_own_failure = last_error();
    succeed_project();
    after_own_success = last_error();
  });
  other.join();
  EXPECT_EQ(seen_by_other.code, 0);
  EXPECT_EQ(seen_by_other.text, "");
  EXPECT_EQ(after_own_failure.code, -60);
  EXPECT_EQ(after_own_failure.text, "vg_fft_project: size not 2^a 3^b 5^c 7^d");
  EXPECT_EQ(after_own_success.code, 0);
  const LastError mine = last_error();
  EXPECT_EQ(mine.code, -2);
  EXPECT_EQ(mine.text, "vg_fft2d: bad arguments");
}

// Shapes around the 2,130,706,688 elements the kernels can index. Exactly the
// limit, 2^8 * 11 * 587 * 1289, passes the argument check and, for its large
// factors, ends at the size check before any device is needed. Refused: one
// more, just above it as a valid size, the same as a single line, and products
// that wrap in 32 bits.
struct Shape {
  int nx;
  int ny;
  bool within_limit;
};
constexpr Shape kLimitShapes[] = {
    {2130706688, 1, true},  {1, 2130706688, true}, {2816, 756643, true},
    {2130706689, 1, false}, {1, 2130706689, false}, {46080, 46305, false},
    {2133734400, 1, false}, {1, 2133734400, false}, {46656, 46080, false},
    {65536, 65536, false}};

constexpr const char* kFftBad = "vg_fft2d: bad arguments";
constexpr const char* kFftSize = "vg_fft2d: size not 2^a 3^b 5^c 7^d";
constexpr const char* kManyBad = "vg_fft2d_many: bad arguments";
constexpr const char* kManySize = "vg_fft2d_many: size not 2^a 3^b 5^c 7^d";
// The most images of the largest image whose bytes are a valid object size.
constexpr int kMostLargestImages = 270549088;
// Arrays of the limit shapes span gigabytes, which no two arrays here are
// apart by: the real transforms' input there is a made-up address far from
// z, which the checks never read.
const double* const kFarInput = reinterpret_cast<const double*>(uintptr_t{1} << 63);
constexpr const char* kRealBad = "vg_rfft2d: bad arguments";
constexpr const char* kRealSize = "vg_rfft2d: size not 2^a 3^b 5^c 7^d";
constexpr const char* kInverseRealBad = "vg_irfft2d: bad arguments";
constexpr const char* kInverseRealSize = "vg_irfft2d: size not 2^a 3^b 5^c 7^d";
constexpr const char* kProjectBad = "vg_fft_project: bad arguments";
constexpr const char* kProjectSize = "vg_fft_project: size not 2^a 3^b 5^c 7^d";

struct Call {
  std::string what;
  std::function<int(double* z)> run;
  int code;
  const char* message;
};

std::vector<Call> calls() {
  static const std::vector<double> window(16, 1.0);
  static const std::vector<double> z0(32, 5.0);
  static const std::vector<unsigned char> mask(16, 1);
  const double* w = window.data();
  const double* k = z0.data();
  const unsigned char* m = mask.data();

  std::vector<Call> c = {
      {"fft2d nx 0", [](double* z) { return vg_fft2d(0, 4, 0, z); }, -2, kFftBad},
      {"fft2d ny 0", [](double* z) { return vg_fft2d(4, 0, 1, z); }, -2, kFftBad},
      {"fft2d nx -3", [](double* z) { return vg_fft2d(-3, 4, 0, z); }, -2, kFftBad},
      {"fft2d ny -3", [](double* z) { return vg_fft2d(4, -3, 0, z); }, -2, kFftBad},
      {"fft2d null data", [](double*) { return vg_fft2d(4, 4, 0, nullptr); }, -2, kFftBad},
      {"fft2d bad before size", [](double* z) { return vg_fft2d(0, 11, 0, z); }, -2, kFftBad},
      {"fft2d nx 11", [](double* z) { return vg_fft2d(11, 4, 0, z); }, -60, kFftSize},
      {"fft2d ny 11", [](double* z) { return vg_fft2d(4, 11, 1, z); }, -60, kFftSize},
      {"fft2d 11 x 13", [](double* z) { return vg_fft2d(11, 13, 0, z); }, -60, kFftSize},
      {"fft2d 1 x 22", [](double* z) { return vg_fft2d(1, 22, 0, z); }, -60, kFftSize},

      {"many count 0", [](double* z) { return vg_fft2d_many(4, 4, 0, 0, z); }, -2, kManyBad},
      {"many count -1", [](double* z) { return vg_fft2d_many(4, 4, -1, 0, z); }, -2, kManyBad},
      {"many nx 0", [](double* z) { return vg_fft2d_many(0, 4, 1, 0, z); }, -2, kManyBad},
      {"many ny -3", [](double* z) { return vg_fft2d_many(4, -3, 1, 1, z); }, -2, kManyBad},
      {"many null data", [](double*) { return vg_fft2d_many(4, 4, 1, 0, nullptr); }, -2, kManyBad},
      {"many bad before size", [](double* z) { return vg_fft2d_many(11, 4, 0, 0, z); }, -2, kManyBad},
      {"many nx 11", [](double* z) { return vg_fft2d_many(11, 4, 1, 0, z); }, -60, kManySize},
      {"many 1 x 22, 3 images", [](double* z) { return vg_fft2d_many(1, 22, 3, 1, z); }, -60,
       kManySize},
      {"many bytes overflow", [](double* z) { return vg_fft2d_many(32768, 32768, 1 << 30, 0, z); },
       -2, kManyBad},
      {"many bytes at the limit",
       [](double* z) { return vg_fft2d_many(2130706688, 1, kMostLargestImages, 0, z); }, -60,
       kManySize},
      {"many bytes one image beyond",
       [](double* z) { return vg_fft2d_many(2130706688, 1, kMostLargestImages + 1, 0, z); }, -2,
       kManyBad},

      // The real transforms read `in` and write z. The 4 x 4 shape's input is
      // 16 reals and its half spectrum 24.
      {"rfft2d count 0", [](double* z) { return vg_rfft2d(4, 4, 0, kRealInput, z); }, -2, kRealBad},
      {"rfft2d count -1", [](double* z) { return vg_rfft2d(4, 4, -1, kRealInput, z); }, -2,
       kRealBad},
      {"rfft2d nx 0", [](double* z) { return vg_rfft2d(0, 4, 1, kRealInput, z); }, -2, kRealBad},
      {"rfft2d ny -3", [](double* z) { return vg_rfft2d(4, -3, 1, kRealInput, z); }, -2, kRealBad},
      {"rfft2d null in", [](double* z) { return vg_rfft2d(4, 4, 1, nullptr, z); }, -2, kRealBad},
      {"rfft2d null out", [](double*) { return vg_rfft2d(4, 4, 1, kRealInput, nullptr); }, -2,
       kRealBad},
      {"rfft2d bad before size", [](double* z) { return vg_rfft2d(11, 4, 0, kRealInput, z); }, -2,
       kRealBad},
      {"rfft2d out one past in", [](double* z) { return vg_rfft2d(4, 4, 1, z, z + 1); }, -2,
       kRealBad},
      {"rfft2d in on out's last value", [](double* z) { return vg_rfft2d(4, 4, 1, z + 23, z); }, -2,
       kRealBad},
      {"rfft2d overlap in the second image", [](double* z) { return vg_rfft2d(4, 2, 2, z + 23, z); },
       -2, kRealBad},
      {"rfft2d overlap before size", [](double* z) { return vg_rfft2d(11, 2, 1, z, z + 1); }, -2,
       kRealBad},
      {"rfft2d nx 11", [](double* z) { return vg_rfft2d(11, 4, 1, kRealInput, z); }, -60, kRealSize},
      {"rfft2d 1 x 22, 2 images", [](double* z) { return vg_rfft2d(1, 22, 2, kRealInput, z); }, -60,
       kRealSize},
      {"rfft2d 13 x 1, in beside out", [](double* z) { return vg_rfft2d(13, 1, 1, z, z + 13); }, -60,
       kRealSize},
      // Arrays side by side pass the checks and go on to the (absent) device.
      {"rfft2d in just before out", [](double* z) { return vg_rfft2d(4, 4, 1, z, z + 16); }, -40,
       kRealNoDriver.c_str()},
      {"rfft2d in just after out", [](double* z) { return vg_rfft2d(4, 4, 1, z + 24, z); }, -40,
       kRealNoDriver.c_str()},
      {"rfft2d bytes overflow",
       [](double* z) { return vg_rfft2d(32768, 32768, 1 << 30, kRealInput, z); }, -2, kRealBad},
      {"rfft2d bytes at the limit",
       [](double* z) { return vg_rfft2d(2130706688, 1, kMostLargestImages, kFarInput, z); }, -60,
       kRealSize},
      {"rfft2d bytes one image beyond",
       [](double* z) { return vg_rfft2d(2130706688, 1, kMostLargestImages + 1, kFarInput, z); }, -2,
       kRealBad},

      {"irfft2d count 0", [](double* z) { return vg_irfft2d(4, 4, 0, kRealInput, z); }, -2,
       kInverseRealBad},
      {"irfft2d count -1", [](double* z) { return vg_irfft2d(4, 4, -1, kRealInput, z); }, -2,
       kInverseRealBad},
      {"irfft2d nx 0", [](double* z) { return vg_irfft2d(0, 4, 1, kRealInput, z); }, -2,
       kInverseRealBad},
      {"irfft2d ny -3", [](double* z) { return vg_irfft2d(4, -3, 1, kRealInput, z); }, -2,
       kInverseRealBad},
      {"irfft2d null in", [](double* z) { return vg_irfft2d(4, 4, 1, nullptr, z); }, -2,
       kInverseRealBad},
      {"irfft2d null out", [](double*) { return vg_irfft2d(4, 4, 1, kRealInput, nullptr); }, -2,
       kInverseRealBad},
      {"irfft2d bad before size", [](double* z) { return vg_irfft2d(11, 4, 0, kRealInput, z); }, -2,
       kInverseRealBad},
      {"irfft2d out one past in", [](double* z) { return vg_irfft2d(4, 4, 1, z, z + 1); }, -2,
       kInverseRealBad},
      {"irfft2d in on out's last value", [](double* z) { return vg_irfft2d(4, 4, 1, z + 15, z); },
       -2, kInverseRealBad},
      {"irfft2d nx 11", [](double* z) { return vg_irfft2d(11, 4, 1, kRealInput, z); }, -60,
       kInverseRealSize},
      {"irfft2d 1 x 22, 2 images", [](double* z) { return vg_irfft2d(1, 22, 2, kRealInput, z); },
       -60, kInverseRealSize},
      {"irfft2d in just before out", [](double* z) { return vg_irfft2d(4, 4, 1, z, z + 24); }, -40,
       kInverseRealNoDriver.c_str()},
      {"irfft2d in just after out", [](double* z) { return vg_irfft2d(4, 4, 1, z + 16, z); }, -40,
       kInverseRealNoDriver.c_str()},
      {"irfft2d bytes overflow",
       [](double* z) { return vg_irfft2d(32768, 32768, 1 << 30, kRealInput, z); }, -2,
       kInverseRealBad},
      {"irfft2d bytes at the limit",
       [](double* z) { return vg_irfft2d(2130706688, 1, kMostLargestImages, kFarInput, z); }, -60,
       kInverseRealSize},
      {"irfft2d bytes one image beyond",
       [](double* z) { return vg_irfft2d(2130706688, 1, kMostLargestImages + 1, kFarInput, z); },
       -2, kInverseRealBad},

      {"project nx 0", [=](double* z) { return vg_fft_project(0, 4, 1, 0, z, w, k, m); }, -2,
       kProjectBad},
      {"project ny -1", [=](double* z) { return vg_fft_project(4, -1, 1, 0, z, w, k, m); }, -2,
       kProjectBad},
      {"project iters -1", [=](double* z) { return vg_fft_project(4, 4, -1, 0, z, w, k, m); }, -2,
       kProjectBad},
      {"project null z", [=](double*) { return vg_fft_project(4, 4, 1, 0, nullptr, w, k, m); }, -2,
       kProjectBad},
      {"project null window",
       [=](double* z) { return vg_fft_project(4, 4, 1, 0, z, nullptr, k, m); }, -2, kProjectBad},
      {"project mask without z0",
       [=](double* z) { return vg_fft_project(4, 4, 1, 0, z, w, nullptr, m); }, -2, kProjectBad},
      {"project mask without z0, 0 iterations",
       [=](double* z) { return vg_fft_project(4, 4, 0, 0, z, w, nullptr, m); }, -2, kProjectBad},
      {"project bad before size",
       [=](double* z) { return vg_fft_project(11, 4, -1, 0, z, w, k, m); }, -2, kProjectBad},
      {"project nx 11", [=](double* z) { return vg_fft_project(11, 4, 1, 0, z, w, k, m); }, -60,
       kProjectSize},
      {"project ny 13", [=](double* z) { return vg_fft_project(4, 13, 1, 0, z, w, k, m); }, -60,
       kProjectSize},
      {"project 11 x 13, 0 iterations",
       [=](double* z) { return vg_fft_project(11, 13, 0, 0, z, w, k, m); }, -60, kProjectSize},
      {"project 0 iterations", [=](double* z) { return vg_fft_project(4, 4, 0, 3, z, w, k, m); }, 0,
       ""},
      {"project 0 iterations, no mask",
       [=](double* z) { return vg_fft_project(4, 4, 0, 0, z, w, nullptr, nullptr); }, 0, ""},
  };
  for (const Shape s : kLimitShapes) {
    const std::string shape = std::to_string(s.nx) + " x " + std::to_string(s.ny);
    const int code = s.within_limit ? -60 : -2;
    c.push_back({"fft2d " + shape, [=](double* z) { return vg_fft2d(s.nx, s.ny, 0, z); }, code,
                 s.within_limit ? kFftSize : kFftBad});
    c.push_back({"many " + shape, [=](double* z) { return vg_fft2d_many(s.nx, s.ny, 2, 0, z); },
                 code, s.within_limit ? kManySize : kManyBad});
    c.push_back({"rfft2d " + shape,
                 [=](double* z) { return vg_rfft2d(s.nx, s.ny, 2, kFarInput, z); }, code,
                 s.within_limit ? kRealSize : kRealBad});
    c.push_back({"irfft2d " + shape,
                 [=](double* z) { return vg_irfft2d(s.nx, s.ny, 2, kFarInput, z); }, code,
                 s.within_limit ? kInverseRealSize : kInverseRealBad});
    c.push_back({"project " + shape,
                 [=](double* z) { return vg_fft_project(s.nx, s.ny, 1, 0, z, w, k, m); }, code,
                 s.within_limit ? kProjectSize : kProjectBad});
  }
  return c;
}

// Each call returns its code and records exactly its own message and leaves
// the caller's array alone; only the calls meant to get there reach for the
// (absent) device.
TEST(ArgumentChecks, CodesAndMessagesWithoutDevice) {
  for (const Call& c : calls()) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(fail_fft2d(), -2);  // a stale error the call must replace or clear
    std::vector<double> z(kArrayReals);
    for (size_t i = 0; i < z.size(); ++i) z[i] = 0.5 + static_cast<double>(i);
    const std::vector<double> before = z;
    EXPECT_EQ(c.run(z.data()), c.code);
    const LastError e = last_error();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.text, c.message);
    EXPECT_EQ(z, before);
  }
}

// Guards the test above: in this environment, touching the device fails.
TEST(ArgumentChecks, EnvironmentHasNoDevice) {
  EXPECT_EQ(vg_get_precision(), -1);
  EXPECT_EQ(last_error().code, -40);
}

}  // namespace
