// A wait that fails without losing the device may leave its batch running. The
// library drains the queue before reusing or freeing anything the batch used;
// while the queue cannot be drained, calls fail without touching any of it,
// and what is let go meanwhile is freed once the queue drains. A drain that
// finds the device lost is a loss.
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/state_view.h"
#include "fake_fixture.h"
#include "include/vorn_gpu_vulkan.h"

namespace {

std::string last_error_text() {
  char text[256];
  vg_last_error(text, sizeof text);
  return text;
}

// One export call on a 12 x 10 (or 8 x 6) array.
struct Call {
  const char* what;
  int (*run)(std::vector<double>&);
};

int fft_12x10(std::vector<double>& z) { return vg_fft2d(12, 10, 0, z.data()); }
int fft_8x6(std::vector<double>& z) { return vg_fft2d(8, 6, 1, z.data()); }
int project_12x10(std::vector<double>& z) {
  const std::vector<double> window(12 * 10, 1.0);
  return vg_fft_project(12, 10, 2, 1, z.data(), window.data(), nullptr, nullptr);
}

TEST(FailedWait, StuckQueueKeepsEverythingTheBatchUsed) {
  fixture::script("");
  std::vector<double> data(2 * 12 * 10, 0.5);
  ASSERT_EQ(vg_fft2d(12, 10, 0, data.data()), 0);
  const std::string cached = fakevk_live_list();

  // The batch's wait fails, and so does every attempt to drain the queue.
  fakevk_fail("vkWaitForFences", fakevk_calls("vkWaitForFences") + 2, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  fakevk_fail("vkQueueWaitIdle", 0, VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(vg_fft2d(12, 10, 0, data.data()), 3002);
  EXPECT_EQ(last_error_text(), "vg_fft2d: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)");

  // Same shape, another shape (the plan would be replaced), the projection:
  // each fails before it resets, submits, creates or frees anything.
  for (const Call& c : {Call{"same shape", fft_12x10}, Call{"new shape", fft_8x6},
                        Call{"projection", project_12x10}}) {
    const int submits = fakevk_submit_count();
    std::vector<double> z(2 * 12 * 10, 0.25);
    EXPECT_EQ(c.run(z), 3001) << c.what;
    EXPECT_EQ(last_error_text(), "vkQueueWaitIdle: VK_ERROR_OUT_OF_HOST_MEMORY (-1)") << c.what;
    EXPECT_EQ(fakevk_submit_count(), submits) << c.what;
    EXPECT_EQ(fakevk_live_list(), cached) << c.what;
  }
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");

  // Once the queue drains, work goes on and the old plan can go.
  fakevk_fail(nullptr, 0, 0);
  std::vector<double> z(2 * 8 * 6, 0.25);
  EXPECT_EQ(fft_8x6(z), 0) << last_error_text();
  EXPECT_EQ(vg::state_view::state().plan->nx, 8);
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

// Host-visible work memory is written and read straight through its mapping.
// While a batch whose wait failed may still use it and the queue cannot be
// drained, an upload fails before it writes a byte into the mapping, and a
// download before it writes into the caller's memory.
class StuckQueueMapping : public testing::TestWithParam<bool> {};

TEST_P(StuckQueueMapping, IsLeftAlone) {
  const bool upload = GetParam();
  fixture::script(
      "device Unified GPU\n"
      "memtype flags=device_local|host_visible|host_coherent heap=0\n"
      "memtype flags=host_visible|host_coherent|host_cached heap=1\n");
  gx::Device& device = gx::device();
  gx::Stream stream(device, false);
  gx::Buffer buffer = gx::create_buffer(device, 256, gx::MemKind::DeviceLocal, "work");
  ASSERT_NE(buffer.mapped, nullptr) << "the work buffer is not host-visible";
  std::memset(buffer.mapped, 7, 256);
  fakevk_fail("vkWaitForFences", fakevk_calls("vkWaitForFences") + 1, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  fakevk_fail("vkQueueWaitIdle", 0, VK_ERROR_OUT_OF_HOST_MEMORY);
  stream.begin();
  stream.fill_zero(buffer);
  EXPECT_EQ(fixture::failure_of([&] { stream.submit_and_wait("batch"); }).code, 3002);
  const auto* mapped = static_cast<const unsigned char*>(buffer.mapped);
  const std::vector<unsigned char> before(mapped, mapped + 256);

  std::vector<unsigned char> host(256, 9);
  const fixture::Failure f = fixture::failure_of([&] {
    if (upload)
      stream.upload(buffer, host.data(), host.size(), "up");
    else
      stream.download(host.data(), buffer, host.size(), "down");
  });
  EXPECT_EQ(f.code, 3001) << f.message;
  EXPECT_EQ(std::vector<unsigned char>(mapped, mapped + 256), before);
  EXPECT_EQ(host, std::vector<unsigned char>(256, 9));

  fakevk_fail(nullptr, 0, 0);
  EXPECT_EQ(device.settle(), VK_SUCCESS);
  gx::destroy_buffer(device, buffer);
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

INSTANTIATE_TEST_SUITE_P(Directions, StuckQueueMapping, testing::Bool(),
                         [](const auto& info) { return info.param ? "upload" : "download"; });

// The batch's wait fails with out-of-host-memory, and the drain after it
// either works, so that the next call reuses the stream, or finds the device
// lost, which makes the call a loss: everything on the device goes at once,
// without another drain, and the next call works on a new device.
struct DrainCase {
  const char* name;
  VkResult drain;
  int code;
  const char* message;
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

const DrainCase kDrains[] = {
    {"drained_queue_lets_the_next_call_reuse_the_stream", VK_SUCCESS, 3001,
     "vg_fft2d: VK_ERROR_OUT_OF_HOST_MEMORY (-1)"},
    {"drain_that_finds_the_device_lost_is_a_loss", VK_ERROR_DEVICE_LOST, 3004,
     "vg_fft2d: VK_ERROR_DEVICE_LOST (-4)"},
};

class DrainAfterFailedWait : public testing::TestWithParam<DrainCase> {};

TEST_P(DrainAfterFailedWait, DecidesTheOutcome) {
  const DrainCase& c = GetParam();
  const bool lost = c.drain == VK_ERROR_DEVICE_LOST;
  fixture::script("");
  std::vector<double> data(2 * 12 * 10, 0.5);
  ASSERT_EQ(vg_fft2d(12, 10, 0, data.data()), 0);
  fakevk_fail("vkWaitForFences", fakevk_calls("vkWaitForFences") + 2, VK_ERROR_OUT_OF_HOST_MEMORY);
  const int drains = fakevk_calls("vkQueueWaitIdle");
  if (lost) fakevk_fail("vkQueueWaitIdle", drains + 1, c.drain);
  const int devices = fakevk_calls("vkCreateDevice");
  EXPECT_EQ(vg_fft2d(12, 10, 0, data.data()), c.code);
  EXPECT_EQ(last_error_text(), c.message);
  EXPECT_EQ(fakevk_calls("vkQueueWaitIdle"), drains + 1) << "the queue is drained before the error leaves";
  if (lost) {
    EXPECT_EQ(fakevk_live_objects(), 0) << fakevk_live_list();
  }
  EXPECT_EQ(vg_fft2d(12, 10, 0, data.data()), 0) << last_error_text();
  EXPECT_EQ(fakevk_calls("vkQueueWaitIdle"), drains + 1) << "nothing left to drain";
  EXPECT_EQ(fakevk_calls("vkCreateDevice"), devices + (lost ? 1 : 0));
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

INSTANTIATE_TEST_SUITE_P(Drains, DrainAfterFailedWait, testing::ValuesIn(kDrains),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream and a buffer let go while their upload may still run stay alive
// (nothing is freed in use), until the queue drains or the device goes.
class StuckQueueRelease : public testing::TestWithParam<bool> {};

TEST_P(StuckQueueRelease, FreesWhatItKeptOnceNothingRuns) {
  const bool drains = GetParam();  // else the device is torn down
  fixture::script("");
  gx::Device& device = gx::device();
  const int device_objects = fakevk_live_objects();
  auto stream = std::make_unique<gx::Stream>(device, false);
  gx::Buffer buffer = gx::create_buffer(device, 256, gx::MemKind::DeviceLocal, "test buffer");
  const std::vector<char> bytes(256, 1);
  fakevk_fail("vkWaitForFences", fakevk_calls("vkWaitForFences") + 1, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  fakevk_fail("vkQueueWaitIdle", 0, VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(fixture::failure_of([&] { stream->upload(buffer, bytes.data(), 256, "up"); }).code, 3002);

  gx::destroy_buffer(device, buffer);
  stream.reset();
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
  EXPECT_GT(fakevk_live_objects(), device_objects);

  fakevk_fail(nullptr, 0, 0);
  if (drains) {
    EXPECT_EQ(device.settle(), VK_SUCCESS);
    EXPECT_EQ(fakevk_live_objects(), device_objects) << fakevk_live_list();
  } else {
    gx::drop_device();
    EXPECT_EQ(fakevk_live_objects(), 0) << fakevk_live_list();
  }
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

INSTANTIATE_TEST_SUITE_P(Ends, StuckQueueRelease, testing::Bool(),
                         [](const auto& info) { return info.param ? "drained" : "device_torn_down"; });

}  // namespace
