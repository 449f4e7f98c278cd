// The runtime's services on the real device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "include/vorn_gpu_vulkan.h"
#include "runtime/vk_internal.h"

namespace {

// One stream carries all three sizes, so the 1000-byte round runs on a stream that has already
// moved 40 MiB. The zeros in back keep a download that writes nothing from matching.
TEST(LavapipeRuntime, TransfersRoundTripUnchanged) {
  gx::Device& d = vg::dev();
  gx::Stream stream(d, false);
  for (size_t bytes : {size_t{3} << 20, size_t{40} << 20, size_t{1000}}) {
    gx::Buffer b = gx::create_buffer(d, bytes, gx::MemKind::DeviceLocal, "round trip");
    std::vector<unsigned char> src(bytes), back(bytes, 0);
    // Only the low byte of the shifted product is kept: index 0 gives 0 and index 1 gives 239, so
    // data displaced by one byte shows up.
    for (size_t i = 0; i < bytes; ++i) src[i] = static_cast<unsigned char>((i * 2654435761u) >> 11);
    stream.upload(b, src.data(), bytes, "up");
    stream.download(back.data(), b, bytes, "down");
    EXPECT_EQ(back, src) << bytes;
    gx::destroy_buffer(d, b);
  }
  // lavapipe's device-local memory is host-visible: no staging at all.
  EXPECT_EQ(stream.staging_up.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(stream.staging_down.buffer, VK_NULL_HANDLE);
}

TEST(LavapipeRuntime, FillAndCopyInOneBatch) {
  gx::Device& d = vg::dev();
  gx::Stream stream(d, false);
  gx::Buffer a = gx::create_buffer(d, 256, gx::MemKind::DeviceLocal, "a");
  gx::Buffer b = gx::create_buffer(d, 256, gx::MemKind::DeviceLocal, "b");
  std::vector<unsigned char> ones(256, 1), out(256, 9);
  stream.upload(b, ones.data(), 256, "up");
  stream.begin();
  stream.fill_zero(a);
  // The copy reads what the fill writes. Without the barrier the two may overlap on the device,
  // and the copy could pick up the old contents of a.
  stream.barrier();
  stream.copy(a, 0, b, 64, 32);
  stream.submit_and_wait("batch");
  stream.download(out.data(), b, 256, "down");
  // b held ones and receives 32 zero bytes at offset 64, so bytes 64 to 95 are 0 and the rest stay
  // 1. A 9 would be a byte the download never wrote.
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(out[i], i >= 64 && i < 96 ? 0 : 1) << i;
  gx::destroy_buffer(d, a);
  gx::destroy_buffer(d, b);
}

TEST(LavapipeRuntime, ConcurrentRequestsCreateOnePipeline) {
  gx::Device& d = vg::dev();
  VkPipeline got[2] = {};
  // Each thread writes its own slot and both slots are read after the joins, so the test needs no
  // lock of its own.
  std::thread t0([&] { got[0] = d.pipeline(1, true, 0, 0); });
  std::thread t1([&] { got[1] = d.pipeline(1, true, 0, 0); });
  t0.join();
  t1.join();
  EXPECT_NE(got[0], VK_NULL_HANDLE);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(d.pipelines.size(), 1u);
}

// Real timestamps: lavapipe's queue has them, and every dispatch of a
// transform gets a duration.
TEST(LavapipeRuntime, TimesEveryDispatchOfATransform) {
  setenv("VORN_GPU_FFT_PASSES", "radix", 1);
  std::vector<std::vector<gx::DispatchTime>> reports;
  gx::set_dispatch_times_sink([&](const char*, const std::vector<gx::DispatchTime>& t) {
    reports.push_back(t);
  });
  std::vector<double> data(2 * 64 * 64, 0.25);
  const int status = vg_fft2d(64, 64, 0, data.data());
  // The sink refers to the local reports, so it is removed before the assertions, which can leave
  // the function early.
  gx::set_dispatch_times_sink(nullptr);
  unsetenv("VORN_GPU_FFT_PASSES");
  ASSERT_EQ(status, 0);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].size(), 6u);  // 4 x 4 x 4 on each axis
  for (const gx::DispatchTime& t : reports[0]) {
    EXPECT_EQ(t.kernel, vg::kKernelRadix);
    EXPECT_TRUE(t.timed);
    EXPECT_GT(t.ns, 0.0);
  }
}

// The driver's own cache data passes the checks it meets when read back.
TEST(LavapipeRuntime, PipelineCacheFileOfTheRealDriverIsReadBack) {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char dir[] = "/tmp/vorn_lavapipe_cache_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("VORN_GPU_PIPELINE_CACHE", dir, 1);
  gx::Device& d = vg::dev();
  EXPECT_EQ(d.pipeline_cache.file, gx::pipeline_cache_path(dir, d.pipeline_cache.device));
  gx::Stream stream(d, true);
  d.pipeline(vg::kKernelRadix, true, 0, 0);
  stream.begin();
  stream.submit_and_wait("batch");  // written after a submission once pipelines joined
  EXPECT_FALSE(gx::read_pipeline_cache(d.pipeline_cache.file, d.pipeline_cache.device).empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
