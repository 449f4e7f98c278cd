// The pipelines a device keeps stay bounded: beyond Device::kMaxPipelines the
// least recently requested goes, but never while a recording that may use it
// is open or a submission that used it may still run. The stand-in reports a
// dispatch of a destroyed pipeline and the destruction of one in flight.
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fake_fixture.h"
#include "kernels/kernels.h"

namespace {

constexpr size_t kMax = gx::Device::kMaxPipelines;

// Live pipelines on the stand-in.
int live_pipelines() {
  const std::string list = fakevk_live_list();
  int n = 0;
  for (size_t at = list.find("pipeline=0x"); at != std::string::npos;
       at = list.find("pipeline=0x", at + 1))
    n += at == 0 || list[at - 1] == ' ';
  return n;
}

struct PipelineBound : testing::Test {
  void SetUp() override {
    fixture::script("");
    d = &vg::dev();
    stream = std::make_unique<gx::Stream>(*d, true);
  }
  // One dispatch of the radix kernel specialised by `spec`, which makes it a
  // pipeline of its own.
  void dispatch(gx::Stream& s, unsigned spec) {
    const vg::RadixPush push{};
    s.dispatch_raw(vg::kKernelRadix, &push, sizeof push, 1, 1, spec, 0);
  }
  // A generated kernel's pipeline under its own key, and one dispatch of it
  // (no binding written: the stand-in's module reads none).
  VkPipeline generated(const std::string& key) {
    return d->generated_pipeline(key, [] { return std::vector<uint32_t>(kModule, kModule + 5); },
                                 "generated");
  }
  void dispatch_generated(gx::Stream& s, const std::string& key) {
    s.dispatch_bound(generated(key), {}, 1, 1, 0);
  }
  static constexpr uint32_t kModule[5] = {0x07230203, 0x00010500, 0, 1, 0};
  gx::Device* d = nullptr;
  std::unique_ptr<gx::Stream> stream;
};

TEST_F(PipelineBound, ManyShapesLevelOff) {
  EXPECT_EQ(kMax, 64u) << "the bound README gives";
  for (unsigned spec = 1; spec <= 3 * kMax; ++spec) {
    stream->begin();
    dispatch(*stream, spec);
    stream->submit_and_wait("batch");
    EXPECT_LE(live_pipelines(), static_cast<int>(kMax)) << spec;
  }
  EXPECT_EQ(d->pipelines.size(), kMax);
  EXPECT_EQ(fakevk_calls("vkCreateComputePipelines"), static_cast<int>(3 * kMax));
  EXPECT_EQ(fixture::event_lines("vkDestroyPipeline"), static_cast<int>(2 * kMax));
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

TEST_F(PipelineBound, TheLeastRecentlyRequestedGoes) {
  for (unsigned spec = 1; spec <= kMax; ++spec) d->pipeline(vg::kKernelRadix, true, spec, 0);
  const VkPipeline first = d->pipeline(vg::kKernelRadix, true, 1, 0);  // requested again
  d->pipeline(vg::kKernelRadix, true, kMax + 1, 0);
  EXPECT_EQ(d->pipelines.size(), kMax);
  EXPECT_EQ(d->pipeline(vg::kKernelRadix, true, 1, 0), first);
  EXPECT_EQ(fakevk_calls("vkCreateComputePipelines"), static_cast<int>(kMax + 1));
  d->pipeline(vg::kKernelRadix, true, 2, 0);  // the one that went comes back new
  EXPECT_EQ(fakevk_calls("vkCreateComputePipelines"), static_cast<int>(kMax + 2));
}

// Generated and embedded kernels' pipelines are kept under the one bound,
// the least recently requested of either kind going first.
TEST_F(PipelineBound, GeneratedAndEmbeddedShareTheBound) {
  const auto embedded_key = [](unsigned spec) {
    return static_cast<uint64_t>(vg::kKernelRadix) | 128u | (static_cast<uint64_t>(spec) << 8);
  };
  for (unsigned spec = 1; spec <= kMax; ++spec) d->pipeline(vg::kKernelRadix, true, spec, 0);
  generated("g");
  EXPECT_EQ(d->pipelines.size(), kMax);
  EXPECT_EQ(d->pipelines.count(embedded_key(1)), 0u) << "the oldest embedded one went";
  for (unsigned spec = 2; spec <= kMax; ++spec) d->pipeline(vg::kKernelRadix, true, spec, 0);
  d->pipeline(vg::kKernelRadix, true, kMax + 1, 0);
  EXPECT_EQ(d->pipelines.count(std::string("g")), 0u) << "then the generated one";
  EXPECT_EQ(d->pipelines.size(), kMax);
  EXPECT_EQ(live_pipelines(), static_cast<int>(kMax));
  generated("g");  // comes back new
  EXPECT_EQ(fakevk_calls("vkCreateComputePipelines"), static_cast<int>(kMax + 3));
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

// One recording binds more pipelines than are kept: all of them live until
// it has run.
TEST_F(PipelineBound, NothingGoesWhileItsRecordingIsOpen) {
  stream->begin();
  for (unsigned spec = 1; spec <= 2 * kMax; ++spec) dispatch(*stream, spec);
  EXPECT_EQ(live_pipelines(), static_cast<int>(2 * kMax));
  stream->submit_and_wait("batch");
  EXPECT_EQ(fakevk_dispatch_count(), static_cast<int>(2 * kMax));
  EXPECT_EQ(live_pipelines(), static_cast<int>(kMax));
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

// Another stream's work evicts a pipeline that this stream's open recording
// has bound; it lives until this recording is over.
TEST_F(PipelineBound, AnotherStreamsEvictionWaitsForTheOpenRecording) {
  stream->begin();
  dispatch(*stream, 1);
  gx::Stream other(*d, true);
  for (unsigned spec = 2; spec <= 2 * kMax; ++spec) {
    other.begin();
    dispatch(other, spec);
    other.submit_and_wait("other");
  }
  EXPECT_EQ(d->pipelines.count(static_cast<uint64_t>(vg::kKernelRadix) | 128u | (1u << 8)), 0u)
      << "evicted";
  stream->submit_and_wait("batch");
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
  EXPECT_EQ(live_pipelines(), static_cast<int>(kMax));
}

// The same for a generated kernel's pipeline: evicted while a recording that
// bound it is open, it lives until that recording has run.
TEST_F(PipelineBound, AGeneratedPipelineOutlivesItsEvictionInAnOpenRecording) {
  stream->begin();
  dispatch_generated(*stream, "bound");
  gx::Stream other(*d, true);
  for (unsigned spec = 1; spec <= kMax; ++spec) {
    other.begin();
    dispatch(other, spec);
    other.submit_and_wait("other");
  }
  EXPECT_EQ(d->pipelines.count(std::string("bound")), 0u) << "evicted";
  EXPECT_EQ(live_pipelines(), static_cast<int>(kMax + 1));
  stream->submit_and_wait("batch");
  EXPECT_EQ(fakevk_dispatch_count(), static_cast<int>(kMax + 1));
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
  EXPECT_EQ(live_pipelines(), static_cast<int>(kMax));
}

// A recording given up (its stream begins anew or goes) no longer holds back
// what it had bound.
TEST_F(PipelineBound, AnAbandonedRecordingHoldsNothingBack) {
  stream->begin();
  for (unsigned spec = 1; spec <= 2 * kMax; ++spec) dispatch(*stream, spec);
  stream->begin();
  EXPECT_EQ(live_pipelines(), static_cast<int>(kMax));
  for (unsigned spec = 2 * kMax + 1; spec <= 3 * kMax; ++spec) dispatch(*stream, spec);
  stream.reset();
  EXPECT_EQ(live_pipelines(), static_cast<int>(kMax));
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

// A submission whose wait failed may still run: what it used stays until the
// queue drains, then goes.
TEST_F(PipelineBound, StuckQueueKeepsWhatItsBatchUsed) {
  stream->begin();
  for (unsigned spec = 1; spec <= 2 * kMax; ++spec) dispatch(*stream, spec);
  fakevk_fail("vkWaitForFences", fakevk_calls("vkWaitForFences") + 1, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  fakevk_fail("vkQueueWaitIdle", 0, VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(fixture::failure_of([&] { stream->submit_and_wait("batch"); }).code, 3002);
  EXPECT_EQ(live_pipelines(), static_cast<int>(2 * kMax));
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
  fakevk_fail(nullptr, 0, 0);
  EXPECT_EQ(d->settle(), VK_SUCCESS);
  EXPECT_EQ(live_pipelines(), static_cast<int>(kMax));
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

// Teardown frees the kept and the evicted pipelines and the cache alike.
TEST_F(PipelineBound, TeardownLeavesNothing) {
  stream->begin();
  for (unsigned spec = 1; spec <= 2 * kMax; ++spec) dispatch(*stream, spec);
  stream->submit_and_wait("batch");
  stream->begin();
  for (unsigned spec = 2 * kMax + 1; spec <= 3 * kMax; ++spec) dispatch(*stream, spec);
  stream.reset();
  gx::drop_device();
  EXPECT_EQ(fakevk_live_objects(), 0) << fakevk_live_list();
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

}  // namespace
