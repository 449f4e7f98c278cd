// Dispatch timing against the stand-in Vulkan, whose clock advances by one
// tick per workgroup: with a sink set every dispatch gets its own duration;
// without one no query pool or timestamp exists; a queue without timestamps
// reports its dispatches untimed; nothing is left behind.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fake_fixture.h"
#include "include/vorn_gpu_vulkan.h"

extern char** environ;

namespace {

using fixture::failure_of;

// The library's switches, cleared so that the caller's environment cannot
// change what runs.
void clear_vorn_environment() {
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("VORN_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

struct Report {
  std::string label;
  std::vector<gx::DispatchTime> times;
};

// Collects what the sink receives, and turns timing off again at the end.
class Collector {
 public:
  Collector() {
    gx::set_dispatch_times_sink([this](const char* label, const std::vector<gx::DispatchTime>& t) {
      reports.push_back({label, t});
    });
  }
  ~Collector() { gx::set_dispatch_times_sink(nullptr); }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  std::vector<Report> reports;
};

// One recording: a dispatch of `groups[i]` workgroups each, with barriers and
// a fill between them (their time counts towards the next dispatch; on the
// stand-in they take none).
void run_dispatches(gx::Stream& stream, const gx::Buffer& scratch, const std::vector<unsigned>& groups,
                    const char* label) {
  const vg::RadixPush push{};
  stream.begin();
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i == 1) stream.fill_zero(scratch);
    stream.dispatch_raw(i % 2 ? vg::kKernelProject : vg::kKernelRadix, &push, sizeof push, groups[i],
                        1, 0, 0);
    stream.barrier();
  }
  stream.submit_and_wait(label);
}

// The device with the pipelines run_dispatches uses already made: the device
// keeps them, so they are not counted as left behind.
gx::Device& device_with_pipelines() {
  gx::Device& d = vg::dev();
  for (int kernel : {vg::kKernelRadix, vg::kKernelProject}) d.pipeline(kernel, false, 0, 0);
  return d;
}

struct TimingCase {
  const char* name;
  const char* scenario;
  bool timed;
  double ns_per_group;
};

const TimingCase kCases[] = {
    {"one_ns_per_tick", "", true, 1.0},
    {"period_scales_ticks", "device G\ntimestamps period=2.5\n", true, 2.5},
    // The clock passes 2^32 during the second dispatch: only differences cut
    // to the valid bits are right.
    {"valid_bits_wrap",
     "device G\nqueue flags=compute|transfer count=1 timestamp_bits=32\n"
     "timestamps start=0xfffffffc\n",
     true, 1.0},
    // Without timestampComputeAndGraphics the queue family can still have them.
    {"family_bits_without_compute_and_graphics",
     "device G\nqueue flags=compute count=1 timestamp_bits=36\n"
     "timestamps compute_and_graphics=0 period=4\n",
     true, 4.0},
    {"queue_without_timestamps",
     "device G\nqueue flags=compute count=1 timestamp_bits=0\ntimestamps compute_and_graphics=0\n",
     false, 0.0},
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class DispatchTiming : public testing::TestWithParam<TimingCase> {};

TEST_P(DispatchTiming, EachDispatchGetsItsOwnDuration) {
  const TimingCase& c = GetParam();
  clear_vorn_environment();
  fixture::script(c.scenario);
  gx::Device& d = device_with_pipelines();
  const int baseline = fakevk_live_objects();
  const std::vector<unsigned> groups = {3, 5, 7};
  {
    Collector collector;
    gx::Stream stream(d, false);
    gx::Buffer scratch = gx::create_buffer(d, 64, gx::MemKind::DeviceLocal, "scratch");
    run_dispatches(stream, scratch, groups, "three");
    // A submission without dispatches reports nothing.
    stream.begin();
    stream.fill_zero(scratch);
    stream.submit_and_wait("fill only");

    ASSERT_EQ(collector.reports.size(), 1u);
    const Report& r = collector.reports[0];
    EXPECT_EQ(r.label, "three");
    ASSERT_EQ(r.times.size(), groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
      EXPECT_EQ(r.times[i].kernel, i % 2 ? vg::kKernelProject : vg::kKernelRadix) << i;
      EXPECT_EQ(r.times[i].timed, c.timed) << i;
      if (c.timed) {
        EXPECT_DOUBLE_EQ(r.times[i].ns, groups[i] * c.ns_per_group) << i;
      }
    }
    EXPECT_EQ(fakevk_calls("vkCreateQueryPool"), c.timed ? 1 : 0);
    EXPECT_EQ(fakevk_calls("vkCmdWriteTimestamp"), c.timed ? 4 : 0);
    gx::destroy_buffer(d, scratch);
  }
  EXPECT_EQ(fakevk_live_objects(), baseline) << fakevk_live_list();
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

INSTANTIATE_TEST_SUITE_P(Timestamps, DispatchTiming, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs body on a fresh stand-in device with timing on (a collector as the
// sink), a stream and a scratch buffer; then nothing may be left alive and
// the stand-in must have seen no misuse.
template <class Body>
void with_timed_stream(Body body) {
  clear_vorn_environment();
  fixture::script("");
  gx::Device& d = device_with_pipelines();
  const int baseline = fakevk_live_objects();
  {
    Collector collector;
    gx::Stream stream(d, false);
    gx::Buffer scratch = gx::create_buffer(d, 64, gx::MemKind::DeviceLocal, "scratch");
    body(stream, scratch, collector);
    gx::destroy_buffer(d, scratch);
  }
  EXPECT_EQ(fakevk_live_objects(), baseline) << fakevk_live_list();
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

// A recording longer than one query pool takes a second pool; the next
// recording reuses both, resetting each before it writes into it again.
TEST(DispatchTimingPools, LongRecordingsSpanPoolsThatLaterRecordingsReuse) {
  with_timed_stream([](gx::Stream& stream, gx::Buffer& scratch, Collector& collector) {
    std::vector<unsigned> many(100);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<unsigned>(i + 1);
    for (int round = 0; round < 2; ++round) run_dispatches(stream, scratch, many, "many");
    run_dispatches(stream, scratch, {9}, "one");
    ASSERT_EQ(collector.reports.size(), 3u);
    for (const Report& r : collector.reports) {
      const std::vector<unsigned> expected = r.label == "one" ? std::vector<unsigned>{9} : many;
      ASSERT_EQ(r.times.size(), expected.size()) << r.label;
      for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_DOUBLE_EQ(r.times[i].ns, expected[i]) << r.label << " " << i;
    }
    EXPECT_EQ(fakevk_calls("vkCreateQueryPool"), 2);
  });
}

// Off by default and once the sink is gone again: no pool, no timestamp.
TEST(DispatchTimingOff, NoQueryPoolAndNoTimestampWithoutASink) {
  clear_vorn_environment();
  fixture::script("");
  std::vector<double> data(2 * 64 * 48, 0.5);
  ASSERT_EQ(vg_fft2d(64, 48, 0, data.data()), 0);
  EXPECT_EQ(fakevk_calls("vkCreateQueryPool"), 0);
  EXPECT_EQ(fakevk_calls("vkCmdResetQueryPool"), 0);
  EXPECT_EQ(fakevk_calls("vkCmdWriteTimestamp"), 0);

  {
    Collector collector;
    ASSERT_EQ(vg_fft2d(64, 48, 0, data.data()), 0);
    EXPECT_EQ(collector.reports.size(), 1u);
  }
  const int written = fakevk_calls("vkCmdWriteTimestamp");
  EXPECT_GT(written, 0);
  ASSERT_EQ(vg_fft2d(64, 48, 0, data.data()), 0);
  EXPECT_EQ(fakevk_calls("vkCmdWriteTimestamp"), written);
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

// Through the library's own call: one report for the transform's submission,
// a duration for each of its dispatches.
TEST(DispatchTimingCalls, TransformReportsEveryDispatch) {
  clear_vorn_environment();
  fixture::script("");
  Collector collector;
  std::vector<double> data(2 * 256 * 96, 0.5);
  for (const char* passes : {"radix", "tiles"}) {
    setenv("VORN_GPU_FFT_PASSES", passes, 1);
    collector.reports.clear();
    fakevk_clear_events();
    ASSERT_EQ(vg_fft2d(256, 96, 1, data.data()), 0) << passes;
    ASSERT_EQ(collector.reports.size(), 1u) << passes;
    const Report& r = collector.reports[0];
    EXPECT_EQ(r.label, "vg_fft2d") << passes;
    ASSERT_EQ(static_cast<int>(r.times.size()), fakevk_dispatch_count()) << passes;
    for (int i = 0; i < fakevk_dispatch_count(); ++i) {
      fakevk_dispatch dispatch{};
      fakevk_get_dispatch(i, &dispatch);
      EXPECT_TRUE(r.times[i].timed) << passes << " " << i;
      EXPECT_DOUBLE_EQ(r.times[i].ns, dispatch.group_count[0] * dispatch.group_count[1]) << passes << " " << i;
    }
  }
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

// A pool that cannot be made fails the recording's dispatch, results that
// cannot be read fail the submission, with the command named; nothing leaks
// and the stream works on afterwards.
struct FailureCase {
  const char* command;
  const char* message;
};

TEST(DispatchTimingFailures, FailingQueryCommandsAreErrorsThatLeakNothing) {
  for (const FailureCase& f :
       {FailureCase{"vkCreateQueryPool", "vkCreateQueryPool: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)"},
        FailureCase{"vkGetQueryPoolResults", "vkGetQueryPoolResults: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)"}}) {
    SCOPED_TRACE(f.command);
    with_timed_stream([&](gx::Stream& stream, gx::Buffer& scratch, Collector& collector) {
      fakevk_fail(f.command, 1, VK_ERROR_OUT_OF_DEVICE_MEMORY);
      const fixture::Failure failure =
          failure_of([&] { run_dispatches(stream, scratch, {2, 4}, "batch"); });
      EXPECT_TRUE(failure.thrown);
      EXPECT_EQ(failure.code, 3002);
      EXPECT_EQ(failure.message, f.message);
      EXPECT_TRUE(collector.reports.empty());
      run_dispatches(stream, scratch, {2, 4}, "again");
      ASSERT_EQ(collector.reports.size(), 1u);
      EXPECT_DOUBLE_EQ(collector.reports[0].times[1].ns, 4.0);
    });
    gx::drop_device();
  }
}

}  // namespace
