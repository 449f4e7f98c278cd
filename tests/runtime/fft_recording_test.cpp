// What the transforms record, pass by pass, against the stand-in Vulkan
// (no shader runs there; copies and fills do).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/state_view.h"
#include "fake_fixture.h"
#include "include/vorn_gpu_vulkan.h"
#include "kernels/kernels.h"
#include "support/scripted_download.h"

namespace {

struct Pass {
  char axis;      // 'x' rows or 'y' columns
  char src, dst;  // 'A' or 'B': which work buffer
  int radix, ns, lines, line_stride, elem_stride, inverse;
  unsigned groups;
};

char which(uint64_t address) {
  if (address == vg::state_view::state().plan->buf_a.address) return 'A';
  if (address == vg::state_view::state().plan->buf_b.address) return 'B';
  return '?';
}

std::vector<vg::RadixPush> radix_pushes(std::vector<unsigned>* groups = nullptr) {
  std::vector<vg::RadixPush> out;
  for (int i = 0; i < fakevk_dispatch_count(); ++i) {
    fakevk_dispatch d{};
    fakevk_get_dispatch(i, &d);
    if (d.shader_hash != fakevk_hash(vg::kShaders[vg::kKernelRadix].code, vg::kShaders[vg::kKernelRadix].size)) continue;
    vg::RadixPush p;
    std::memcpy(&p, d.push, sizeof p);
    out.push_back(p);
    if (groups) groups->push_back(d.group_count[0]);
  }
  return out;
}

// Every dispatch is followed at once by a barrier that makes its shader writes
// visible to the reads and writes of the next pass.
void expect_barrier_after_every_dispatch() {
  std::vector<fakevk_barrier> barriers(static_cast<size_t>(fakevk_barrier_count()));
  for (size_t i = 0; i < barriers.size(); ++i) fakevk_get_barrier(static_cast<int>(i), &barriers[i]);
  constexpr uint32_t kRead = VK_ACCESS_SHADER_READ_BIT, kWrite = VK_ACCESS_SHADER_WRITE_BIT;
  for (int i = 0; i < fakevk_dispatch_count(); ++i) {
    fakevk_dispatch d{};
    fakevk_get_dispatch(i, &d);
    const auto next = std::find_if(barriers.begin(), barriers.end(), [&](const fakevk_barrier& b) {
      return b.submit == d.submit && b.command_buffer == d.command_buffer &&
             b.command_index == d.command_index + 1;
    });
    ASSERT_NE(next, barriers.end()) << "no barrier right after dispatch " << i;
    EXPECT_NE(next->src_stage & VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0u) << "dispatch " << i;
    EXPECT_NE(next->dst_stage & VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0u) << "dispatch " << i;
    EXPECT_NE(next->src_access & kWrite, 0u) << "dispatch " << i;
    EXPECT_EQ(next->dst_access & (kRead | kWrite), kRead | kWrite) << "dispatch " << i;
  }
}

void expect_passes(int nx, int ny, int inverse, const std::vector<Pass>& expected, char result) {
  fixture::script("");
  std::vector<double> data(2 * static_cast<size_t>(nx) * ny, 1.0);
  ASSERT_EQ(vg_fft2d(nx, ny, inverse, data.data()), 0);
  std::vector<unsigned> groups;
  const std::vector<vg::RadixPush> got = radix_pushes(&groups);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const vg::RadixPush& p = got[i];
    const Pass& e = expected[i];
    EXPECT_EQ(which(p.src), e.src) << "pass " << i;
    EXPECT_EQ(which(p.dst), e.dst) << "pass " << i;
    EXPECT_EQ(p.tw, e.axis == 'x' ? vg::state_view::state().plan->tw_x.address : vg::state_view::state().plan->tw_y.address);
    EXPECT_EQ(p.n, e.axis == 'x' ? nx : ny);
    EXPECT_EQ(p.radix, e.radix) << "pass " << i;
    EXPECT_EQ(p.ns, e.ns) << "pass " << i;
    EXPECT_EQ(p.lines, e.lines) << "pass " << i;
    EXPECT_EQ(p.line_stride, e.line_stride) << "pass " << i;
    EXPECT_EQ(p.elem_stride, e.elem_stride) << "pass " << i;
    EXPECT_EQ(p.inverse, e.inverse) << "pass " << i;
    EXPECT_EQ(p.pad, 0);
    EXPECT_EQ(groups[i], e.groups) << "pass " << i;
  }
  // A barrier after every pass, one batch for all of them, and the result read
  // back from the buffer the last pass wrote.
  expect_barrier_after_every_dispatch();
  const std::string download = fixture::event_line("vkCmdCopyBuffer", 3);
  const VkBuffer from = result == 'A' ? vg::state_view::state().plan->buf_a.buffer : vg::state_view::state().plan->buf_b.buffer;
  char handle[32];
  std::snprintf(handle, sizeof handle, "src=0x%llx ",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(from)));
  EXPECT_NE(download.find(handle), std::string::npos) << download;
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

TEST(FftRecording, Rows4x3ThenColumns2x5) {
  expect_passes(12, 10, 0,
                {{'x', 'A', 'B', 4, 1, 10, 12, 1, 0, 1},
                 {'x', 'B', 'A', 3, 4, 10, 12, 1, 0, 1},
                 {'y', 'A', 'B', 2, 1, 12, 1, 12, 0, 1},
                 {'y', 'B', 'A', 5, 2, 12, 1, 12, 0, 1}},
                'A');
}

TEST(FftRecording, ColumnsOnly) {
  expect_passes(1, 8, 1, {{'y', 'A', 'B', 4, 1, 1, 1, 1, 1, 1}, {'y', 'B', 'A', 2, 4, 1, 1, 1, 1, 1}}, 'A');
}

TEST(FftRecording, OnePassEndsInB) { expect_passes(4, 1, 0, {{'x', 'A', 'B', 4, 1, 1, 4, 1, 0, 1}}, 'B'); }

// 300 and 400 work items need a second, partly filled workgroup of 256.
TEST(FftRecording, PartialWorkgroupIsLaunched) {
  expect_passes(4, 300, 0,
                {{'x', 'A', 'B', 4, 1, 300, 4, 1, 0, 2},
                 {'y', 'B', 'A', 4, 1, 4, 1, 4, 0, 2},
                 {'y', 'A', 'B', 3, 4, 4, 1, 4, 0, 2},
                 {'y', 'B', 'A', 5, 12, 4, 1, 4, 0, 1},
                 {'y', 'A', 'B', 5, 60, 4, 1, 4, 0, 1}},
                'B');
}

TEST(FftRecording, SingleElementRecordsNoPass) {
  fixture::script("");
  double v[2] = {3.5, -2.25};
  ASSERT_EQ(vg_fft2d(1, 1, 1, v), 0);
  EXPECT_EQ(fakevk_dispatch_count(), 0);
  EXPECT_EQ(v[0], 3.5);
  EXPECT_EQ(v[1], -2.25);
}

// No launch asks for more than 65535 workgroups, the least every device
// allows; the kernel strides over the lines beyond what the grid covers.
TEST(FftRecording, WorkgroupsAreCappedAt65535) {
  fixture::script("");
  gx::Device& d = vg::dev();
  gx::Stream stream(d, true);
  vg::Plan plan(16384, 16384, 1, true);
  gx::Buffer a = gx::create_buffer(d, 16, gx::MemKind::DeviceLocal, "a");
  gx::Buffer b = gx::create_buffer(d, 16, gx::MemKind::DeviceLocal, "b");
  gx::Buffer* cur = &a;
  gx::Buffer* other = &b;
  stream.begin();
  for (const vg::AxisShape axis : {vg::row_axis(1 << 14, 1 << 14), vg::row_axis(1 << 12, 1 << 12)}) {
    const std::vector<vg::Pass> passes =
        vg::plan_axis(axis, plan.fp32, vg::pass_limits(d), vg::pass_mode());
    vg::record_axis(stream, plan, axis, passes, cur, other, a, false);
  }
  stream.submit_and_wait("t");
  std::vector<unsigned> groups;
  for (int i = 0; i < fakevk_dispatch_count(); ++i) {
    fakevk_dispatch dd{};
    fakevk_get_dispatch(i, &dd);
    groups.push_back(dd.group_count[0]);
  }
  ASSERT_EQ(groups.size(), 13u);  // 7 passes of 4 for 2^14, 6 for 2^12
  for (int i = 0; i < 7; ++i) EXPECT_EQ(groups[i], 65535u);
  for (int i = 7; i < 13; ++i) EXPECT_EQ(groups[i], 1u << 14);
  gx::destroy_buffer(d, a);
  gx::destroy_buffer(d, b);
}

TEST(FftRecording, TwiddleTablesBitForBit) {
  fixture::script("");
  std::vector<double> data(2 * 4 * 3);
  ASSERT_EQ(vg_fft2d(4, 3, 0, data.data()), 0);
  const double four[] = {1, -0.0, 6.123233995736766e-17, -1, -1, -1.2246467991473532e-16,
                         -1.8369701987210297e-16, 1};
  const double three[] = {1, -0.0, -0.4999999999999998, -0.8660254037844387, -0.5000000000000004,
                          0.8660254037844384};
  EXPECT_EQ(std::memcmp(fakevk_buffer_bytes(vg::state_view::state().plan->tw_x.address), four, sizeof four), 0);
  EXPECT_EQ(std::memcmp(fakevk_buffer_bytes(vg::state_view::state().plan->tw_y.address), three, sizeof three), 0);
  EXPECT_EQ(vg::state_view::state().plan->tw_x.size, 64u);
  EXPECT_EQ(vg::state_view::state().plan->tw_y.size, 48u);

  // Single precision holds the same values rounded to float.
  vg_set_precision(1);
  ASSERT_EQ(vg_fft2d(4, 3, 0, data.data()), 0);
  float narrow[6];
  for (int i = 0; i < 6; ++i) narrow[i] = static_cast<float>(three[i]);
  EXPECT_EQ(std::memcmp(fakevk_buffer_bytes(vg::state_view::state().plan->tw_y.address), narrow, sizeof narrow), 0);
  EXPECT_TRUE(vg::state_view::state().plan->fp32);
  EXPECT_TRUE(vg::state_view::state().stream_fp32);
}

TEST(FftRecording, FailedPlanLeavesNothingAndNextCallStartsClean) {
  fixture::script("fail vkCreateBuffer 2 VK_ERROR_OUT_OF_DEVICE_MEMORY\n");
  std::vector<double> data(2 * 12 * 10, 0.5);
  EXPECT_EQ(vg_fft2d(12, 10, 0, data.data()), 3002);
  char text[128];
  EXPECT_EQ(vg_last_error(text, sizeof text), 3002);
  EXPECT_STREQ(text, "vorn_gpu FFT B: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)");
  EXPECT_EQ(vg::state_view::state().plan, nullptr);
  // What stays: the device with its layout, and the stream.
  const std::string live = fakevk_live_list();
  EXPECT_EQ(live.find(" buffer="), std::string::npos) << live;
  EXPECT_EQ(live.find("memory="), std::string::npos) << live;
  EXPECT_EQ(vg_fft2d(12, 10, 0, data.data()), 0);
  EXPECT_NE(vg::state_view::state().plan, nullptr);
}

TEST(FftRecording, CallerArrayUntouchedWhenTheBatchFails) {
  fixture::script("fail vkQueueSubmit 4 VK_ERROR_DEVICE_LOST\n");  // 2 twiddles, 1 upload, batch
  std::vector<double> data(2 * 4, 0.75), before = data;
  EXPECT_EQ(vg_fft2d(4, 1, 0, data.data()), 3004);
  char text[128];
  vg_last_error(text, sizeof text);
  EXPECT_STREQ(text, "vg_fft2d: VK_ERROR_DEVICE_LOST (-4)");
  EXPECT_EQ(data, before);
  EXPECT_EQ(vg_fft2d(4, 1, 0, data.data()), 0);  // the next call works, on a new device
}

// ---- the projection loop -----------------------------------------------------

TEST(ProjectRecording, OneSubmissionWithEveryStepInOrder) {
  fixture::script("");
  const int nx = 12, ny = 10, n = nx * ny;
  std::vector<double> z(2 * n, 0.25), window(n), z0(2 * n);
  std::vector<unsigned char> mask(n);
  for (int j = 0; j < n; ++j) {
    window[j] = 1.0 + j;
    mask[j] = j % 3 == 0;
    z0[2 * j] = 10.0 + j;
    z0[2 * j + 1] = -j;
  }
  const int submits = fakevk_submit_count();
  ASSERT_EQ(vg_fft_project(nx, ny, 3, 2 | 1, z.data(), window.data(), z0.data(), mask.data()), 0);
  // Uploads of z, window, mask and z0, one batch, one download (+ the plan's two twiddle uploads).
  EXPECT_EQ(fakevk_submit_count() - submits, 2 + 4 + 1 + 1);

  const vg::Plan& plan = *vg::state_view::state().plan;
  const uint64_t project_hash = fakevk_hash(vg::kShaders[vg::kKernelProject].code, vg::kShaders[vg::kKernelProject].size);
  std::string sequence;
  int batch = -1;
  for (int i = 0; i < fakevk_dispatch_count(); ++i) {
    fakevk_dispatch d{};
    fakevk_get_dispatch(i, &d);
    if (batch < 0) batch = d.submit;
    EXPECT_EQ(d.submit, batch);
    if (d.shader_hash != project_hash) {
      sequence += 'r';
      continue;
    }
    vg::ProjectPush p;
    std::memcpy(&p, d.push, sizeof p);
    EXPECT_EQ(d.push_size, 64u);
    EXPECT_EQ(p.refs.weight, plan.buf_weight.address);
    EXPECT_EQ(p.refs.known, plan.buf_known.address);
    EXPECT_EQ(p.refs.values, plan.buf_values.address);
    EXPECT_EQ(p.n, n);
    EXPECT_EQ(d.group_count[0], 1u);
    if (p.mode == vg::ProjectMode::SetUp) {
      EXPECT_EQ(p.mask, plan.buf_mask.address);
      EXPECT_EQ(p.masked, 1);
      EXPECT_EQ(p.scale.fp64, 1.0 / 120.0);
      sequence += 'S';
      continue;
    }
    EXPECT_EQ(p.z, plan.buf_a.address);  // four passes per transform end where they began
    sequence += p.mode == vg::ProjectMode::Weight ? 'W' : (p.real ? 'C' : 'c');
  }
  EXPECT_EQ(sequence, "S" "rrrrWrrrrC" "rrrrWrrrrC" "rrrrWrrrr");
  // A barrier after every dispatch, plus the opening and closing ones.
  int batch_barriers = 0;
  for (int i = 0; i < fakevk_barrier_count(); ++i) {
    fakevk_barrier b{};
    fakevk_get_barrier(i, &b);
    batch_barriers += b.submit == batch;
  }
  EXPECT_EQ(batch_barriers, static_cast<int>(sequence.size()) + 2);
  expect_barrier_after_every_dispatch();

  // The inputs go up as they are (the set-up dispatch, which the stand-in does
  // not run, makes the weights and markers), in buffers no larger together than
  // two complex arrays of the plan.
  const auto* weight = static_cast<const double*>(fakevk_buffer_bytes(plan.buf_weight.address));
  const auto* bytes = static_cast<const unsigned char*>(fakevk_buffer_bytes(plan.buf_mask.address));
  const auto* known = static_cast<const double*>(fakevk_buffer_bytes(plan.buf_values.address));
  for (int j = 0; j < n; ++j) {
    EXPECT_EQ(weight[j], window[j]) << j;
    EXPECT_EQ(bytes[j], mask[j]) << j;
    EXPECT_EQ(known[2 * j], z0[2 * j]) << j;
    EXPECT_EQ(known[2 * j + 1], z0[2 * j + 1]) << j;
  }
  EXPECT_EQ(plan.buf_weight.size, 8u * n);
  EXPECT_EQ(plan.buf_known.size, 4u * 4);  // 120 elements: 4 words
  EXPECT_LE(plan.buf_weight.size + plan.buf_known.size + plan.buf_mask.size + plan.buf_values.size,
            2u * 16 * n);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();

  // A second run reuses the buffers; without a mask it uploads only z and the
  // window, and its set-up marks nothing.
  const VkBuffer weight_buffer = plan.buf_weight.buffer;
  const int before = fakevk_dispatch_count();
  const int submits_before = fakevk_submit_count();
  ASSERT_EQ(vg_fft_project(nx, ny, 1, 0, z.data(), window.data(), nullptr, nullptr), 0);
  EXPECT_EQ(plan.buf_weight.buffer, weight_buffer);
  EXPECT_EQ(fakevk_submit_count() - submits_before, 2 + 1 + 1);
  fakevk_dispatch d{};
  fakevk_get_dispatch(before, &d);
  ASSERT_EQ(d.shader_hash, project_hash);
  vg::ProjectPush p;
  std::memcpy(&p, d.push, sizeof p);
  EXPECT_EQ(p.mode, vg::ProjectMode::SetUp);
  EXPECT_EQ(p.masked, 0);
}

// The projection's launch is capped like the passes': 2^24 elements would
// take 65536 workgroups of 256.
TEST(ProjectRecording, WorkgroupsAreCappedAt65535) {
  fixture::script("");
  vg_set_precision(1);  // halves the stand-in's copies of the 2^24 elements
  const int side = 4096;
  const size_t n = static_cast<size_t>(side) * side;
  std::vector<double> z(2 * n, 0.0), window(n, 1.0);
  ASSERT_EQ(vg_fft_project(side, side, 1, 2, z.data(), window.data(), nullptr, nullptr), 0);
  const uint64_t project_hash = fakevk_hash(vg::kShaders32[vg::kKernelProject].code, vg::kShaders32[vg::kKernelProject].size);
  int projections = 0;
  for (int i = 0; i < fakevk_dispatch_count(); ++i) {
    fakevk_dispatch d{};
    fakevk_get_dispatch(i, &d);
    if (d.shader_hash != project_hash) continue;
    ++projections;
    EXPECT_EQ(d.group_count[0], 65535u);
  }
  EXPECT_EQ(projections, 2);  // the set-up, and one iteration whose constraint step is skipped
}

}  // namespace

namespace {

// The stand-in runs no shader, so its "transform" hands the signal back
// unchanged (four passes end in the buffer that was uploaded).
TEST(SelfTestOnWrongDevice, FailsWithBothErrorsAndWritesNothing) {
  fixture::script("");
  const std::vector<double> signal = vg::self_test_signal();
  const std::vector<double> ref = vg::self_test_reference(signal);
  double err = 0, energy = 0, round_trip = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    err += (signal[i] - ref[i]) * (signal[i] - ref[i]);
    energy += ref[i] * ref[i];
    round_trip = std::fmax(round_trip, std::fabs(signal[i] * (1.0 / 120.0) - signal[i]));
  }
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "FFT self test failed (relative error %.3g, round trip %.3g)", std::sqrt(err / energy),
                round_trip);

  char name[64];
  std::memset(name, 'x', sizeof name);
  double memory_gb = -5.0;
  EXPECT_EQ(vg_self_test(name, sizeof name, &memory_gb), 0);
  char text[256];
  EXPECT_EQ(vg_last_error(text, sizeof text), -70);
  EXPECT_STREQ(text, expected);
  EXPECT_EQ(name[0], 'x');
  EXPECT_EQ(memory_gb, -5.0);
}

}  // namespace

namespace {

// The self test's tolerances. The stand-in runs no shader, so the device's
// results are scripted downloads in the stream's precision: the forward
// transform reads back the host reference with a known relative error, the
// inverse the signal times 120 (which the inverse's 1/(nx*ny) undoes) with a
// known error in its first element. The round trip may be off by ten
// tolerances.
struct Verdict {
  const char* name;
  bool fp32;
  double error;       // relative error of the forward result; NaN: one NaN element
  double round_trip;  // error of the inverse's first element; NaN: that element
  const char* shown;  // part of the failure message that shows the error; null: passes
};

const double kNaN = std::nan("");

const Verdict kVerdicts[] = {
    {"fp32_well_inside", true, 1e-6, 0, nullptr},
    {"fp32_just_inside", true, 0.9e-5, 0, nullptr},
    {"fp32_just_outside", true, 3e-5, 0, "relative error 3e-05,"},
    {"fp32_off_by_1e_4", true, 1e-4, 0, "relative error 0.0001,"},
    {"fp64_well_inside", false, 1e-14, 0, nullptr},
    {"fp64_just_inside", false, 0.9e-12, 0, nullptr},
    {"fp64_just_outside", false, 3e-12, 0, "relative error 3e-12,"},
    {"fp64_off_by_1e_11", false, 1e-11, 0, "relative error 1e-11,"},
    {"fp64_nan", false, kNaN, 0, "relative error nan,"},
    {"fp32_round_trip_within_ten_tolerances", true, 0, 5e-5, nullptr},
    {"fp32_round_trip_beyond_ten_tolerances", true, 0, 2e-4, "round trip 0.0002)"},
    {"fp64_round_trip_within_ten_tolerances", false, 0, 5e-12, nullptr},
    {"fp64_round_trip_beyond_ten_tolerances", false, 0, 2e-11, "round trip 2e-11)"},
    {"fp64_round_trip_nan", false, 0, kNaN, "round trip nan)"},
};

void PrintTo(const Verdict& v, std::ostream* os) { *os << v.name; }

class SelfTestVerdict : public testing::TestWithParam<Verdict> {};

TEST_P(SelfTestVerdict, ToleranceOfThePrecisionDecides) {
  const Verdict& v = GetParam();
  const std::vector<double> signal = vg::self_test_signal();
  std::vector<double> forward = vg::self_test_reference(signal), inverse = signal;
  for (double& x : forward) x *= 1.0 + (std::isnan(v.error) ? 0.0 : v.error);
  if (std::isnan(v.error)) forward[15] = v.error;
  inverse[0] += v.round_trip;  // the signal's first element is 0
  for (double& x : inverse) x *= 120.0;
  fixture::script(ref::scripted_download(forward, v.fp32) + ref::scripted_download(inverse, v.fp32));
  vg_set_precision(v.fp32 ? 1 : 0);

  char name[64];
  std::memset(name, 'x', sizeof name);
  double memory_gb = -5.0;
  const int passed = vg_self_test(name, sizeof name, &memory_gb);
  char text[256];
  const int code = vg_last_error(text, sizeof text);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();  // both downloads served whole
  if (!v.shown) {
    EXPECT_EQ(passed, 1) << text;
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(name, v.fp32 ? "Fake GPU (Vulkan, FP32)" : "Fake GPU (Vulkan, FP64)");
    EXPECT_EQ(memory_gb, 8.0);
    return;
  }
  EXPECT_EQ(passed, 0);
  EXPECT_EQ(code, -70);
  EXPECT_EQ(std::string(text).rfind("FFT self test failed (relative error ", 0), 0u) << text;
  EXPECT_NE(std::string(text).find(v.shown), std::string::npos) << text;
  EXPECT_EQ(name[0], 'x');
  EXPECT_EQ(memory_gb, -5.0);
}

INSTANTIATE_TEST_SUITE_P(Scripted, SelfTestVerdict, testing::ValuesIn(kVerdicts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The inverse's 1/(nx*ny) is applied in double to the single-precision result,
// so that an exact case stays exact: the spectrum of the constant 3 + 3i (360 +
// 360i at the origin) comes back from the device as 360 + 360i everywhere (here
// scripted, as the stand-in runs no shader), and the call gives exactly 3 + 3i.
TEST(Fp32Download, InverseScaleIsAppliedInDouble) {
  fixture::script(ref::scripted_download(std::vector<double>(2 * 12 * 10, 360.0), true));
  vg_set_precision(1);
  std::vector<double> z(2 * 12 * 10, 0.0);
  z[0] = z[1] = 360.0;
  ASSERT_EQ(vg_fft2d(12, 10, 1, z.data()), 0);
  for (size_t i = 0; i < z.size(); ++i) EXPECT_EQ(z[i], 3.0) << "element " << i / 2;
}

}  // namespace

namespace {

// Transfers by memory type: through staging and a copy where work memory is
// device-local only (discrete GPUs), straight through the work buffer's
// mapping where it is host-visible too. The stand-in runs no shader, so the
// transform of 12 x 10 hands its input back (four passes end where it was
// uploaded), rounded to float in single precision.
constexpr const char* kUnifiedMemory =
    "device Unified GPU\nmemtype flags=device_local|host_visible|host_coherent heap=0\n"
    "memtype flags=host_visible|host_coherent|host_cached heap=1\n";

struct PathCase {
  const char* name;
  const char* scenario;
  bool fp32;
  int submissions;  // of a warm call
  int buffers;      // held by plan and stream
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const PathCase kPaths[] = {
    {"staged_fp64", "", false, 3, 6},
    {"staged_fp32", "", true, 3, 6},
    {"direct_fp64", kUnifiedMemory, false, 1, 4},
    {"direct_fp32", kUnifiedMemory, true, 1, 4},
};

int live_buffers() {
  const std::string list = fakevk_live_list();
  int n = 0;
  for (size_t at = list.find("buffer="); at != std::string::npos; at = list.find("buffer=", at + 1))
    n += at == 0 || list[at - 1] == ' ';
  return n;
}

class TransferPath : public testing::TestWithParam<PathCase> {};

TEST_P(TransferPath, ChosenByMemoryType) {
  const PathCase& c = GetParam();
  fixture::script(c.scenario);
  vg_set_precision(c.fp32 ? 1 : 0);
  std::vector<double> z(2 * 12 * 10);
  for (size_t i = 0; i < z.size(); ++i) z[i] = 0.1 * static_cast<double>(i) - 3.0;
  std::vector<double> expected = z;
  if (c.fp32)
    for (double& v : expected) v = static_cast<float>(v);
  std::vector<double> first = z;
  ASSERT_EQ(vg_fft2d(12, 10, 0, first.data()), 0);
  const int submits = fakevk_submit_count();
  const int copies = fakevk_calls("vkCmdCopyBuffer");
  std::vector<double> again = z;
  ASSERT_EQ(vg_fft2d(12, 10, 0, again.data()), 0);
  EXPECT_EQ(fakevk_submit_count() - submits, c.submissions);
  EXPECT_EQ(fakevk_calls("vkCmdCopyBuffer") - copies, c.submissions - 1);
  EXPECT_EQ(live_buffers(), c.buffers) << fakevk_live_list();
  if (c.submissions == 1) {
    EXPECT_TRUE(vg::state_view::state().plan->host.empty()) << "converted straight into the mapping";
  }
  EXPECT_EQ(first, expected);
  EXPECT_EQ(again, expected);
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

INSTANTIATE_TEST_SUITE_P(Memory, TransferPath, testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
