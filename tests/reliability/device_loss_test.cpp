// A lost device is replaced, not kept: the call that meets VK_ERROR_DEVICE_LOST
// fails with 3004, everything built on that device goes with it, and the next
// call works on a new device, without a second driver probe. A private copy of
// the library runs beside the stand-in Vulkan and a probe that records its runs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "probe/probe_harness.h"
#include "engine/engine.h"
#include "runtime/vk_runtime.h"
#include "support/scripted_download.h"
#include "support/reference.h"

namespace {

using harness::LastError;
using Fft2d = int(int, int, int, double*);
using FftProject = int(int, int, int, int, double*, const double*, const double*,
                       const unsigned char*);
using SelfTest = int(char*, int, double*);

constexpr int kNx = 12, kNy = 10;
constexpr size_t kElements = static_cast<size_t>(kNx) * kNy;

// The stand-in as the library copy opened it: the same file, so the same object.
struct StandIn {
  void* so;
  explicit StandIn(const std::string& path) : so(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {}
  template <class Fn>
  Fn* fn(const char* name) const {
    return reinterpret_cast<Fn*>(dlsym(so, name));
  }
  int calls(const char* command) const { return fn<int(const char*)>("fakevk_calls")(command); }
  // Loses the device at the n-th call of command from now.
  void lose_at(const char* command, int n) const {
    fn<int(const char*, int, int)>("fakevk_fail")(command, calls(command) + n, VK_ERROR_DEVICE_LOST);
  }
  void clear_faults() const { fn<int(const char*, int, int)>("fakevk_fail")(nullptr, 0, 0); }
  void script(const std::string& text) const {
    ASSERT_EQ(fn<int(const char*)>("fakevk_script")(text.c_str()), 0);
  }
  int live() const { return fn<int()>("fakevk_live_objects")(); }
  std::string live_list() const { return fn<const char*()>("fakevk_live_list")(); }
  int use_errors() const { return fn<int()>("fakevk_error_count")(); }
};

class DeviceLoss : public testing::Test {
 protected:
  void SetUp() override {
    dir.place("record");
    harness::install(std::string(VORN_FAKEVK_DIR) + "/libvulkan.so.1", dir.lib_dir + "/libvulkan.so.1");
    lib = std::make_unique<harness::LibraryCopy>(dir.lib_dir);
    ASSERT_EQ(fft(input, clean), 0) << lib->last_error();
    fakevk = std::make_unique<StandIn>(dir.lib_dir + "/libvulkan.so.1");
    ASSERT_NE(fakevk->so, nullptr);
    ASSERT_EQ(dir.runs().size(), 1u) << "one probe for the first device";
  }

  int fft(const ref::Field& in, ref::Field& out) const {
    out = in;
    return lib->symbol<Fft2d>("vg_fft2d")(kNx, kNy, 0, out.data());
  }
  int project(ref::Field& z, int iterations) const {
    const std::vector<double> window(kElements, 1.0);
    return lib->symbol<FftProject>("vg_fft_project")(kNx, kNy, iterations, 1, z.data(),
                                                     window.data(), nullptr, nullptr);
  }
  int self_test() const {
    char name[256] = {};
    double memory = 0.0;
    return lib->symbol<SelfTest>("vg_self_test")(name, sizeof name, &memory);
  }

  // After a loss: nothing of the old device lives, the next transform gives
  // the clean run's bytes on a new device, and no probe ran again.
  void expect_replaced() const {
    EXPECT_EQ(fakevk->live(), 0) << fakevk->live_list();
    fakevk->clear_faults();
    const int devices = fakevk->calls("vkCreateDevice");
    ref::Field again;
    EXPECT_EQ(fft(input, again), 0) << lib->last_error();
    EXPECT_EQ(again, clean);
    EXPECT_EQ(lib->last_error(), (LastError{0, ""}));
    EXPECT_EQ(fakevk->calls("vkCreateDevice"), devices + 1);
    EXPECT_EQ(dir.runs().size(), 1u) << "the probe verdict is kept";
    EXPECT_EQ(fakevk->use_errors(), 0);
  }

  harness::ProbeDir dir;
  std::unique_ptr<harness::LibraryCopy> lib;
  std::unique_ptr<StandIn> fakevk;
  const ref::Field input = ref::random_field(kElements, 21);
  ref::Field clean;
};

TEST_F(DeviceLoss, DuringTheTransformsBatch) {
  fakevk->lose_at("vkWaitForFences", 2);  // upload, batch, download
  ref::Field out;
  EXPECT_EQ(fft(input, out), 3004);
  EXPECT_EQ(lib->last_error(), (LastError{3004, "vg_fft2d: VK_ERROR_DEVICE_LOST (-4)"}));
  EXPECT_EQ(out, input) << "the caller's array is left alone";
  expect_replaced();
}

TEST_F(DeviceLoss, DuringAnUpload) {
  fakevk->lose_at("vkQueueSubmit", 1);
  ref::Field out;
  EXPECT_EQ(fft(input, out), 3004);
  EXPECT_EQ(lib->last_error(), (LastError{3004, "vg_fft2d upload: VK_ERROR_DEVICE_LOST (-4)"}));
  expect_replaced();
}

TEST_F(DeviceLoss, DuringAProjection) {
  ref::Field z = input;
  fakevk->lose_at("vkQueueSubmit", 3);  // uploads of z and the window (no mask), then the batch
  EXPECT_EQ(project(z, 3), 3004);
  EXPECT_EQ(lib->last_error(), (LastError{3004, "vg_fft_project: VK_ERROR_DEVICE_LOST (-4)"}));
  expect_replaced();
}

TEST_F(DeviceLoss, DuringTheSelfTest) {
  fakevk->lose_at("vkEndCommandBuffer", 2);  // the forward transform's batch
  EXPECT_EQ(self_test(), 0);
  EXPECT_EQ(lib->last_error(), (LastError{3004, "vg_fft2d: VK_ERROR_DEVICE_LOST (-4)"}));
  EXPECT_EQ(fakevk->live(), 0) << fakevk->live_list();

  // No shader runs on the stand-in: with nothing left alive it takes a new
  // scenario that scripts the new device's results (the exact DFT, then the
  // round trip times nx*ny), so that the next self test can pass.
  const std::vector<double> signal = vg::self_test_signal();
  std::vector<double> round_trip = signal;
  for (double& v : round_trip) v *= kNx * kNy;
  fakevk->script(ref::scripted_download(vg::self_test_reference(signal), false) +
                 ref::scripted_download(round_trip, false));
  EXPECT_EQ(self_test(), 1) << lib->last_error();
  EXPECT_EQ(dir.runs().size(), 1u) << "the probe verdict is kept";
  EXPECT_EQ(fakevk->use_errors(), 0);
}

TEST_F(DeviceLoss, AgainAfterRecovery) {
  for (int round = 0; round < 2; ++round) {
    fakevk->lose_at("vkQueueSubmit", 2);
    ref::Field out;
    EXPECT_EQ(fft(input, out), 3004) << "round " << round;
    expect_replaced();
  }
}

// The second thread waits for the engine lock while the first thread's long
// projection records; the first meets the loss, the second gets a new device.
// Meanwhile a third keeps reading the precision, which needs the device too.
TEST_F(DeviceLoss, WhileAnotherThreadWaitsForTheEngine) {
  fakevk->lose_at("vkQueueSubmit", 4);
  const int dispatches = fakevk->calls("vkCmdDispatch");
  std::atomic<int> first{1};
  std::atomic<bool> done{false};
  std::thread loser([&] {
    ref::Field z = input;
    first = project(z, 2000);
  });
  std::thread reader([&] {
    while (!done) EXPECT_EQ(lib->get_precision(), 0) << lib->last_error();
  });
  while (fakevk->calls("vkCmdDispatch") == dispatches) std::this_thread::yield();
  ref::Field out;
  const int second = fft(input, out);
  loser.join();
  done = true;
  reader.join();
  EXPECT_EQ(first, 3004);
  EXPECT_EQ(second, 0) << lib->last_error();
  EXPECT_EQ(out, clean);
  EXPECT_EQ(dir.runs().size(), 1u);
  fakevk->clear_faults();
  EXPECT_EQ(fakevk->use_errors(), 0);
}

}  // namespace
