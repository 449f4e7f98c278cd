// Precision requests and the VORN_GPU_PRECISION override within one process,
// and the rebuilding of the cached stream and plan they cause.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "engine/engine.h"
#include "engine/state_view.h"
#include "support/last_error.h"
#include "support/reference.h"
#include "vorn_gpu_vulkan.h"

namespace {

constexpr int kNx = 64;
constexpr int kNy = 48;

// Relative error of one forward transform against FFTW: about 1e-16 when it
// ran in FP64, about 1e-7 in FP32.
double transform_error() {
  const ref::Field in = ref::random_field(kNx * kNy, 3u);
  ref::Field got = in;
  EXPECT_EQ(vg_fft2d(kNx, kNy, 0, got.data()), 0) << ref::last_error_text();
  return ref::rel_l2(got, ref::expected_fft2d(kNx, kNy, in, false));
}

void expect_fp64_run() { EXPECT_LT(transform_error(), 1e-13); }

void expect_fp32_run() {
  const double err = transform_error();
  EXPECT_GT(err, 1e-9) << "too accurate for single precision";
  EXPECT_LT(err, 2e-6);
}

TEST(Precision, RequestsSwitchWithinOneProcess) {
  EXPECT_EQ(vg_get_precision(), 0) << ref::last_error_text();  // lavapipe has FP64
  expect_fp64_run();

  vg_set_precision(1);
  EXPECT_EQ(vg_get_precision(), 1);
  expect_fp32_run();

  vg_set_precision(-1);
  EXPECT_EQ(vg_get_precision(), 0);
  expect_fp64_run();

  vg_set_precision(2);  // reported as asked, but only 1 selects single precision
  EXPECT_EQ(vg_get_precision(), 2);
  expect_fp64_run();

  vg_set_precision(0);
  EXPECT_EQ(vg_get_precision(), 0);
  expect_fp64_run();
}

TEST(Precision, EnvironmentOverridesTheRequest) {
  struct Case {
    const char* env;
    int request;
    int effective;
  };
  const Case cases[] = {
      // Every accepted spelling, against a request it must override.
      {"fp64", 1, 0},
      {"FP64", 1, 0},
      {"fp32", 0, 1},
      {"FP32", 0, 1},
      {"fp32acc", 0, 1},
      {"FP32ACC", 0, 1},
      {"fp32naive", 0, 1},
      {"FP32NAIVE", -1, 1},
      // Any other text is ignored: the request or the device decides.
      {"Fp32", -1, 0},
      {"Fp32", 1, 1},
      {"Fp64", 1, 1},
      {" fp32", 0, 0},
      {"fp32 ", 0, 0},
      {"fp16", 1, 1},
      {"", 1, 1},  // empty means unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("VORN_GPU_PRECISION=") + c.env + ", request " +
                 std::to_string(c.request));
    setenv("VORN_GPU_PRECISION", c.env, 1);
    vg_set_precision(c.request);
    EXPECT_EQ(vg_get_precision(), c.effective) << ref::last_error_text();
    if (c.effective == 1)
      expect_fp32_run();
    else
      expect_fp64_run();
  }
  unsetenv("VORN_GPU_PRECISION");
}

// An explicit FP64 request is kept as asked, not taken for automatic, even on
// a device without FP64; the transform then refuses to run.
TEST(Precision, ExplicitFp64RequestOnDeviceWithoutFp64) {
  setenv("VORN_VULKAN_NO_FP64", "1", 1);  // before this process makes its device
  vg_set_precision(0);
  EXPECT_EQ(vg_get_precision(), 0) << ref::last_error_text();
  ref::Field z = ref::random_field(kNx * kNy, 7u);
  const ref::Field before = z;
  EXPECT_EQ(vg_fft2d(kNx, kNy, 0, z.data()), -54);
  EXPECT_EQ(ref::last_error().text, "GPU without FP64 shader support (shaderFloat64): use FP32");
  EXPECT_EQ(z, before);

  vg_set_precision(-1);  // automatic: the device's single precision
  EXPECT_EQ(vg_get_precision(), 1);
  expect_fp32_run();
}

struct CacheState {
  const vg::Plan* plan;
  const gx::Stream* stream;
  VkBuffer buffers[4];
};

CacheState cache_state() {
  const vg::Plan* p = vg::state_view::state().plan;
  if (!p) return {nullptr, vg::state_view::state().stream, {}};
  return {
      p, vg::state_view::state().stream, {p->buf_a.buffer, p->buf_b.buffer, p->tw_x.buffer, p->tw_y.buffer}};
}

void transform(int nx, int ny) {
  ref::Field z = ref::random_field(static_cast<size_t>(nx) * ny, 5u);
  ASSERT_EQ(vg_fft2d(nx, ny, 0, z.data()), 0) << ref::last_error_text();
}

void expect_cached(int nx, int ny, bool fp32) {
  ASSERT_NE(vg::state_view::state().plan, nullptr);
  ASSERT_NE(vg::state_view::state().stream, nullptr);
  EXPECT_EQ(vg::state_view::state().plan->nx, nx);
  EXPECT_EQ(vg::state_view::state().plan->ny, ny);
  EXPECT_EQ(vg::state_view::state().plan->fp32, fp32);
  EXPECT_EQ(vg::state_view::state().stream_fp32, fp32);
  EXPECT_EQ(vg::state_view::state().stream->fp32, fp32);
}

TEST(PlanCache, RebuildsOnlyWhatChanged) {
  transform(12, 10);
  expect_cached(12, 10, false);
  const CacheState first = cache_state();

  transform(12, 10);  // same shape and precision: nothing rebuilt
  const CacheState same = cache_state();
  EXPECT_EQ(same.plan, first.plan);
  EXPECT_EQ(same.stream, first.stream);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(same.buffers[i], first.buffers[i]) << "buffer " << i;

  vg_set_precision(1);  // new precision: new stream (it is built while the old one lives)
  transform(12, 10);
  expect_cached(12, 10, true);
  const CacheState single = cache_state();
  EXPECT_NE(single.stream, first.stream);

  transform(10, 12);  // swapped axes: new plan on the same stream
  expect_cached(10, 12, true);
  EXPECT_EQ(cache_state().stream, single.stream);
}

}  // namespace
