// Generated kernels' pipelines and bound dispatches against the stand-in: what
// each dispatch bound, every failing call with its label and nothing left
// behind, a stuck queue's sets kept, and two threads on one key.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "fake_fixture.h"
#include "kernels/kernels.h"
#include "reliability/stand_in_objects.h"
#include "runtime/vk_descriptors.h"
#include "scale_copy.h"

namespace {

constexpr int kTimingLabel = 7;  // the kernel the dispatches are timed as

// Waits up to ten seconds for done(); whether it came.
template <class F>
bool wait_for(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// "kind=0x..": how the stand-in's live list names an object.
template <class H>
std::string live_word(const char* kind, H handle) {
  char text[64];
  std::snprintf(text, sizeof text, "%s=0x%llx", kind,
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
  return text;
}

struct GeneratedDispatch : testing::Test {
  void SetUp() override {
    fixture::script("");
    d = &vg::dev();
    stream = std::make_unique<gx::Stream>(*d, true);
    for (gx::Buffer& b : buffers) b = gx::create_buffer(*d, 256, gx::MemKind::DeviceLocal, "test");
  }
  void TearDown() override {
    if (d) release_all();
  }
  void release_all() {
    stream.reset();
    for (gx::Buffer& b : buffers) gx::destroy_buffer(*d, b);
  }
  VkPipeline pipeline() {
    return d->generated_pipeline("scale_copy", scale_copy_spirv, "scale_copy");
  }
  // Dispatch k binds these, in a pattern that tells neighbours apart.
  gx::BoundBuffers bindings(int k) const {
    return {&buffers[k % 3], nullptr, &buffers[(k + 1) % 3], nullptr, &buffers[3], nullptr};
  }
  // One recording of n bound dispatches, dispatch k of k + 1 by 2 groups.
  void run(int n) {
    const VkPipeline p = pipeline();
    stream->begin();
    for (int k = 0; k < n; ++k) stream->dispatch_bound(p, bindings(k), k + 1, 2, kTimingLabel);
    stream->submit_and_wait("generated");
  }
  // The executed dispatches from `first` on are those of run(n).
  void expect_run(int first, int n) {
    ASSERT_EQ(fakevk_dispatch_count(), first + n);
    const uint64_t kept = reinterpret_cast<uint64_t>(d->pipelines.at(std::string("scale_copy")));
    for (int k = 0; k < n; ++k) {
      fakevk_dispatch got{};
      ASSERT_EQ(fakevk_get_dispatch(first + k, &got), 0);
      EXPECT_EQ(got.pipeline, kept);
      EXPECT_EQ(got.pipeline_layout, reinterpret_cast<uint64_t>(d->generated_layout));
      EXPECT_NE(got.descriptor_set, 0u);
      const gx::BoundBuffers want = bindings(k);
      for (int b = 0; b < gx::kGeneratedBindings; ++b)
        EXPECT_EQ(got.bound[b], want[b] ? reinterpret_cast<uint64_t>(want[b]->buffer) : 0u)
            << "dispatch " << k << " binding " << b;
      EXPECT_EQ(got.group_count[0], static_cast<uint32_t>(k + 1));
      EXPECT_EQ(got.group_count[1], 2u);
      EXPECT_EQ(got.group_count[2], 1u);
      // The direction word, 0 unless given.
      EXPECT_EQ(got.push_size, 4u);
      EXPECT_EQ(got.push[0] | got.push[1] | got.push[2] | got.push[3], 0);
    }
  }
  // The live objects are the device's, the stream's and the test's buffers.
  void expect_nothing_else_lives() {
    sweep::Handles want = sweep::cached_handles(d);
    sweep::add_handle(want, stream->pool);
    sweep::add_handle(want, stream->cmd);
    sweep::add_handle(want, stream->fence);
    for (VkDescriptorPool pool : stream->descriptor_pools()) sweep::add_handle(want, pool);
    for (const gx::Buffer& b : buffers) sweep::add_buffer(want, b);
    EXPECT_EQ(sweep::live_handles(), want) << fakevk_live_list();
  }

  gx::Device* d = nullptr;
  std::unique_ptr<gx::Stream> stream;
  gx::Buffer buffers[4];
};

// Two recordings, the first opened by an embedded kernel's dispatch, each
// beyond one pool: every dispatch bound its own buffers, and the second
// recording reuses the pools once they are reset. Each dispatch's time
// carries its kernel label.
TEST_F(GeneratedDispatch, RecordsWhatEachDispatchBound) {
  constexpr int kDispatches = gx::kFirstPoolSets + 2;
  std::vector<gx::DispatchTime> times;
  gx::set_dispatch_times_sink(
      [&](const char*, const std::vector<gx::DispatchTime>& t) { times = t; });
  const vg::RadixPush push{};
  const VkPipeline p = pipeline();
  stream->begin();
  stream->dispatch_raw(vg::kKernelRadix, &push, sizeof push, 1, 1, 0, 0);
  for (int k = 0; k < kDispatches; ++k)
    stream->dispatch_bound(p, bindings(k), k + 1, 2, kTimingLabel);
  stream->submit_and_wait("generated");
  gx::set_dispatch_times_sink(nullptr);
  fakevk_dispatch raw{};
  ASSERT_EQ(fakevk_get_dispatch(0, &raw), 0);
  EXPECT_EQ(raw.descriptor_set, 0u);
  EXPECT_EQ(raw.push_size, sizeof push);
  expect_run(1, kDispatches);
  ASSERT_EQ(times.size(), static_cast<size_t>(kDispatches + 1));
  EXPECT_EQ(times[0].kernel, vg::kKernelRadix);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i].kernel, kTimingLabel) << i;
  EXPECT_EQ(stream->descriptor_pools().size(), 2u);
  EXPECT_NE(fixture::event_line("vkCreateDescriptorPool", 1).find(" max_sets=128 "),
            std::string::npos)
      << fixture::event_line("vkCreateDescriptorPool", 1);
  EXPECT_EQ(fakevk_calls("vkResetDescriptorPool"), 0);

  fakevk_clear_events();
  run(kDispatches);
  expect_run(0, kDispatches);
  EXPECT_EQ(stream->descriptor_pools().size(), 2u);
  EXPECT_EQ(fakevk_calls("vkResetDescriptorPool"), 2);
  EXPECT_EQ(fakevk_calls("vkCreateDescriptorPool"), 2);
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

// A failed call of the generated path: its code and labelled message, nothing
// left beyond what the device and the stream keep, and the next recording runs.
struct FaultCase {
  const char* command;
  int occurrence;  // among the calls of two recordings of kFaultDispatches
  VkResult result;
  const char* label;
};

// One more than the first pool holds: the second recording resets two pools.
constexpr int kFaultDispatches = gx::kFirstPoolSets + 1;

std::string fault_name(const FaultCase& c) {
  const std::string result = c.result == VK_ERROR_OUT_OF_HOST_MEMORY ? "HOST" : "DEVICE";
  return std::string(c.command) + "_" + std::to_string(c.occurrence) + "_" + result;
}

std::vector<FaultCase> fault_cases() {
  struct Call {
    const char* command;
    int occurrence;
    const char* label;
  };
  const Call calls[] = {
      {"vkCreateShaderModule", 1, "vkCreateShaderModule"},
      {"vkCreateComputePipelines", 1, "Create pipeline scale_copy"},
      {"vkCreateDescriptorPool", 1, "vkCreateDescriptorPool"},  // the first dispatch
      {"vkCreateDescriptorPool", 2, "vkCreateDescriptorPool"},  // the first beyond a pool
      {"vkAllocateDescriptorSets", 1, "vkAllocateDescriptorSets"},
      {"vkAllocateDescriptorSets", kFaultDispatches, "vkAllocateDescriptorSets"},
      {"vkAllocateDescriptorSets", kFaultDispatches + 1, "vkAllocateDescriptorSets"},  // reused
      {"vkResetDescriptorPool", 1, "vkResetDescriptorPool"},
      {"vkResetDescriptorPool", 2, "vkResetDescriptorPool"},
  };
  std::vector<FaultCase> out;
  for (const Call& c : calls)
    for (const VkResult r : {VK_ERROR_OUT_OF_HOST_MEMORY, VK_ERROR_OUT_OF_DEVICE_MEMORY})
      out.push_back({c.command, c.occurrence, r, c.label});
  return out;
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << fault_name(c); }

struct GeneratedFault : GeneratedDispatch, testing::WithParamInterface<FaultCase> {};

TEST_P(GeneratedFault, FailsCleanlyAndRecovers) {
  const FaultCase& c = GetParam();
  ASSERT_EQ(fakevk_fail(c.command, fakevk_calls(c.command) + c.occurrence, c.result), 0);
  const fixture::Failure f = fixture::failure_of([&] {
    run(kFaultDispatches);
    run(kFaultDispatches);
  });
  const int value = static_cast<int>(c.result);
  EXPECT_EQ(f.code, 3000 - value);
  EXPECT_EQ(f.message, std::string(c.label) + ": " + gx::result_name(c.result) + " (" +
                           std::to_string(value) + ")");
  EXPECT_NE(std::string(fakevk_events()).find("injected=1"), std::string::npos);
  expect_nothing_else_lives();

  ASSERT_EQ(fakevk_fail(nullptr, 0, 0), 0);
  fakevk_clear_events();
  run(kFaultDispatches);
  expect_run(0, kFaultDispatches);
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

INSTANTIATE_TEST_SUITE_P(Calls, GeneratedFault, testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return fault_name(info.param); });

// A batch whose wait failed may still read its sets: while the queue cannot
// be drained no pool is reset, and a stream that goes leaves its pools to the
// drain.
TEST_F(GeneratedDispatch, StuckQueueKeepsTheSetsItsBatchReads) {
  const VkPipeline p = pipeline();
  stream->begin();
  for (int k = 0; k < 3; ++k) stream->dispatch_bound(p, bindings(k), 1, 1, kTimingLabel);
  fakevk_fail("vkWaitForFences", fakevk_calls("vkWaitForFences") + 1,
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
  fakevk_fail("vkQueueWaitIdle", 0, VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(fixture::failure_of([&] { stream->submit_and_wait("batch"); }).code, 3002);
  EXPECT_EQ(fixture::failure_of([&] { stream->begin(); }).message,
            "vkQueueWaitIdle: VK_ERROR_OUT_OF_HOST_MEMORY (-1)");
  EXPECT_EQ(fakevk_calls("vkResetDescriptorPool"), 0);

  ASSERT_EQ(stream->descriptor_pools().size(), 1u);
  const std::string pool = live_word("descriptor_pool", stream->descriptor_pools()[0]);
  stream.reset();
  EXPECT_NE(std::string(fakevk_live_list()).find(pool), std::string::npos) << "freed while read";
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
  fakevk_fail(nullptr, 0, 0);
  EXPECT_EQ(d->settle(), VK_SUCCESS);
  EXPECT_EQ(std::string(fakevk_live_list()).find(pool), std::string::npos)
      << "kept after the drain";
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

// The stream's pools go with it, the layouts with the device.
TEST_F(GeneratedDispatch, TeardownLeavesNothing) {
  run(kFaultDispatches);
  release_all();
  gx::drop_device();
  d = nullptr;
  EXPECT_EQ(fakevk_live_objects(), 0) << fakevk_live_list();
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

// A pipeline that cannot be made leaves nothing cached: make_spirv's own
// exception passes unchanged, an empty module is refused, and the next
// request makes it.
TEST_F(GeneratedDispatch, FailedMakeSpirvCachesNothing) {
  const auto throwing = []() -> std::vector<uint32_t> { throw gx::Error(-77, "no such pass"); };
  const fixture::Failure thrown =
      fixture::failure_of([&] { d->generated_pipeline("k", throwing, "pass"); });
  EXPECT_EQ(thrown.code, -77);
  EXPECT_EQ(thrown.message, "no such pass");
  const auto empty = [] { return std::vector<uint32_t>(); };
  const fixture::Failure refused =
      fixture::failure_of([&] { d->generated_pipeline("k", empty, "pass"); });
  EXPECT_EQ(refused.code, -1);
  EXPECT_EQ(refused.message, "Create pipeline pass: no SPIR-V");
  EXPECT_TRUE(d->pipelines.empty());
  EXPECT_EQ(fakevk_calls("vkCreateShaderModule"), 0);
  EXPECT_NE(d->generated_pipeline("k", scale_copy_spirv, "pass"), VK_NULL_HANDLE);
  EXPECT_EQ(d->pipelines.size(), 1u);
}

// The set layout and its pipeline layout (with one pushed word) come with
// the device, and so does the storage range, which bounds what a binding
// may hold.
TEST(GeneratedLayout, MadeWithTheDeviceAndItsStorageRange) {
  fixture::script("device G\nlimits storage_range=64K\n");
  gx::Device& d = vg::dev();
  EXPECT_EQ(d.max_storage_range, 64u << 10);
  EXPECT_NE(fixture::event_line("vkCreateDescriptorSetLayout")
                .find(" bindings=0:7:1:0x20,1:7:1:0x20,2:7:1:0x20,3:7:1:0x20,4:7:1:0x20,"
                      "5:7:1:0x20 "),
            std::string::npos)
      << fixture::event_line("vkCreateDescriptorSetLayout");
  char layouts[64];
  std::snprintf(
      layouts, sizeof layouts, " set_layouts=1 layouts=0x%llx push_ranges=0x20:0:4 ",
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(d.generated_set_layout)));
  EXPECT_NE(fixture::event_line("vkCreatePipelineLayout", 1).find(layouts), std::string::npos)
      << fixture::event_line("vkCreatePipelineLayout", 1);

  gx::Stream stream(d, true);
  gx::Buffer fits = gx::create_buffer(d, 64u << 10, gx::MemKind::DeviceLocal, "fits");
  gx::Buffer beyond = gx::create_buffer(d, (64u << 10) + 16, gx::MemKind::DeviceLocal, "beyond");
  const VkPipeline p = d.generated_pipeline("scale_copy", scale_copy_spirv, "scale_copy");
  stream.begin();
  const fixture::Failure f = fixture::failure_of([&] {
    stream.dispatch_bound(p, {&fits, nullptr, &beyond, nullptr, nullptr, nullptr}, 1, 1, 0);
  });
  EXPECT_EQ(f.code, -1);
  EXPECT_EQ(f.message,
            "Generated kernel binding 2: 65552 bytes exceed maxStorageBufferRange (65536)");
  EXPECT_EQ(fakevk_calls("vkAllocateDescriptorSets"), 0);
  stream.dispatch_bound(p, {&fits, nullptr, nullptr, nullptr, nullptr, nullptr}, 1, 1, 0);
  stream.submit_and_wait("fits");
  EXPECT_EQ(fakevk_dispatch_count(), 1);
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
  gx::destroy_buffer(d, fits);
  gx::destroy_buffer(d, beyond);
}

// Two threads miss the same key at once (each waits in make_spirv for the
// other): both get the one pipeline kept, the other is destroyed.
TEST(Threads, SameGeneratedKeyMissedAtOnceKeepsOne) {
  fixture::script("");
  gx::Device& d = vg::dev();
  std::atomic<int> compiling{0};
  std::atomic<bool> together{true};
  const auto make = [&] {
    ++compiling;
    if (!wait_for([&] { return compiling.load() >= 2; })) together = false;
    return scale_copy_spirv();
  };
  VkPipeline got[2] = {};
  std::thread first([&] { got[0] = d.generated_pipeline("shared", make, "scale_copy"); });
  std::thread second([&] { got[1] = d.generated_pipeline("shared", make, "scale_copy"); });
  first.join();
  second.join();
  EXPECT_TRUE(together) << "the second miss waited for the first compile";
  EXPECT_NE(got[0], VK_NULL_HANDLE);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(d.pipelines.size(), 1u);
  EXPECT_EQ(fakevk_calls("vkCreateComputePipelines"), 2);
  EXPECT_EQ(fixture::event_lines("vkDestroyPipeline"), 1);
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

// While one thread compiles, others' requests of kept pipelines, embedded and
// generated, are answered.
TEST(Threads, HitsAreNotHeldUpByACompile) {
  fixture::script("");
  gx::Device& d = vg::dev();
  const VkPipeline generated = d.generated_pipeline("kept", scale_copy_spirv, "scale_copy");
  const VkPipeline embedded = d.pipeline(vg::kKernelRadix, true, 0, 0);
  std::atomic<bool> compiling{false}, answered{false};
  bool answered_during_compile = false;
  std::thread compiler([&] {
    d.generated_pipeline(
        "slow",
        [&] {
          compiling = true;
          answered_during_compile = wait_for([&] { return answered.load(); });
          return scale_copy_spirv();
        },
        "scale_copy");
  });
  EXPECT_TRUE(wait_for([&] { return compiling.load(); }));
  EXPECT_EQ(d.generated_pipeline("kept", scale_copy_spirv, "scale_copy"), generated);
  EXPECT_EQ(d.pipeline(vg::kKernelRadix, true, 0, 0), embedded);
  answered = true;
  compiler.join();
  EXPECT_TRUE(answered_during_compile);
  EXPECT_EQ(d.pipelines.size(), 3u);
}

}  // namespace
