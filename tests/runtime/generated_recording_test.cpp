// What the generated passes record against the stand-in Vulkan: every
// dispatch runs the pipeline of a pass the planner chose, with the plan's
// buffers bound where that pass reads and writes them, and a long projection
// run is cut into submissions on both pass paths.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/generator/pass_kernel.h"
#include "engine/state_view.h"
#include "fake_fixture.h"
#include "include/vorn_gpu_vulkan.h"
#include "kernels/kernels.h"
#include "runtime/glsl_compiler.h"

namespace {

uint64_t kernel_hash(int kernel) {
  return fakevk_hash(vg::kShaders[kernel].code, vg::kShaders[kernel].size);
}

// The stand-in's hash of the module a generated pass compiles to.
uint64_t pass_hash(const vg::Pass& pass, int n, vg::FusedOp op, bool begins, bool ends) {
  const vg::gen::PassKernel k{pass, n, false, op, begins, ends};
  const std::vector<uint32_t> spirv =
      gx::compile_compute_shader(vg::gen::pass_source(k), vg::gen::pass_name(k));
  return fakevk_hash(spirv.data(), spirv.size() * sizeof(uint32_t));
}

uint64_t handle(const gx::Buffer& b) { return reinterpret_cast<uint64_t>(b.buffer); }

// The direction word a generated dispatch pushed: 1 for the inverse.
uint32_t pushed_word(const fakevk_dispatch& d) {
  uint32_t word = 0;
  EXPECT_EQ(d.push_size, sizeof word);
  std::memcpy(&word, d.push, sizeof word);
  return word;
}

std::vector<fakevk_dispatch> dispatches() {
  std::vector<fakevk_dispatch> out(static_cast<size_t>(fakevk_dispatch_count()));
  for (size_t i = 0; i < out.size(); ++i) fakevk_get_dispatch(static_cast<int>(i), &out[i]);
  return out;
}

struct Problem {
  static constexpr int nx = 12, ny = 10, n = nx * ny;
  std::vector<double> z = std::vector<double>(2 * n, 0.25);
  std::vector<double> window = std::vector<double>(n, 0.5);
  std::vector<double> z0 = std::vector<double>(2 * n, 1.0);
  std::vector<unsigned char> mask = std::vector<unsigned char>(n, 1);
  int run(int iters, int flags) {
    return vg_fft_project(nx, ny, iters, flags, z.data(), window.data(), z0.data(), mask.data());
  }
};

// 12 x 10: one generated pass per axis, rows then columns, from A to B and
// back with each axis's twiddle table, in one submission; each dispatch the
// module of its planned pass on the generated layout, with its grid, the
// rows beginning the transform and the columns ending it, the inverse pushed.
TEST(GeneratedRecording, OnePassPerAxis) {
  fixture::script("");
  std::vector<double> data(2 * 12 * 10, 1.0);
  ASSERT_EQ(vg_fft2d(12, 10, 1, data.data()), 0);
  const vg::state_view::EngineState engine = vg::state_view::state();
  const vg::Plan& plan = *engine.plan;
  const std::vector<fakevk_dispatch> ds = dispatches();
  ASSERT_EQ(ds.size(), 2u);
  ASSERT_EQ(plan.passes.rows.size(), 1u);
  ASSERT_EQ(plan.passes.columns.size(), 1u);
  struct Want {
    const vg::Pass& pass;
    int n;
    bool begins, ends;
    const gx::Buffer &src, &dst, &tw;
  };
  const Want want[] = {{plan.passes.rows[0], 12, true, false, plan.buf_a, plan.buf_b, plan.tw_x},
                       {plan.passes.columns[0], 10, false, true, plan.buf_b, plan.buf_a, plan.tw_y}};
  for (size_t i = 0; i < ds.size(); ++i) {
    SCOPED_TRACE("pass " + std::to_string(i));
    const Want& w = want[i];
    EXPECT_EQ(ds[i].shader_hash, pass_hash(w.pass, w.n, vg::FusedOp::None, w.begins, w.ends));
    EXPECT_EQ(pushed_word(ds[i]), 1u);
    EXPECT_EQ(ds[i].pipeline_layout, reinterpret_cast<uint64_t>(engine.stream->device->generated_layout));
    EXPECT_EQ(ds[i].bound[0], handle(w.src));
    EXPECT_EQ(ds[i].bound[1], handle(w.dst));
    EXPECT_EQ(ds[i].bound[2], handle(w.tw));
    for (int b = 3; b < 6; ++b) EXPECT_EQ(ds[i].bound[b], 0u) << "binding " << b;
    EXPECT_EQ(ds[i].group_count[0], w.pass.groups);
    EXPECT_EQ(ds[i].group_count[1], w.pass.groups_y);
    EXPECT_EQ(ds[i].submit, ds[0].submit);
  }
  EXPECT_GE(fakevk_barrier_count(), 2);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

// An axis too long for one tile goes in several generated passes, four-step
// fashion, each its planned pass's module, buffers alternating.
TEST(GeneratedRecording, LongAxisSplitsIntoPasses) {
  fixture::script("");
  constexpr int n = 65536;
  std::vector<double> data(2 * n, 1.0);
  ASSERT_EQ(vg_fft2d(n, 1, 0, data.data()), 0);
  const vg::Plan& plan = *vg::state_view::state().plan;
  const std::vector<fakevk_dispatch> ds = dispatches();
  ASSERT_GE(ds.size(), 2u);
  ASSERT_EQ(ds.size(), plan.passes.rows.size());
  int ns0 = 1;
  for (size_t i = 0; i < ds.size(); ++i) {
    SCOPED_TRACE("pass " + std::to_string(i));
    const vg::Pass& pass = plan.passes.rows[i];
    EXPECT_EQ(pass.ns, ns0);
    EXPECT_EQ(ds[i].shader_hash,
              pass_hash(pass, n, vg::FusedOp::None, i == 0, i + 1 == ds.size()));
    EXPECT_EQ(pushed_word(ds[i]), 0u);
    EXPECT_EQ(ds[i].bound[0], handle(i % 2 ? plan.buf_b : plan.buf_a));
    EXPECT_EQ(ds[i].bound[1], handle(i % 2 ? plan.buf_a : plan.buf_b));
    ns0 *= pass.len;
  }
  EXPECT_EQ(ns0, n);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

// On generated passes, with both axes one pass each, an iteration is two
// round trips: the columns' forward, weight and inverse, then the rows'
// inverse, constraint and the next forward; the rows' first forward comes
// before, and the last iteration ends on the rows' inverse and constraint.
// Each binds the weights, or the markers and known values, where the call's
// set-up dispatch (the projection kernel's only run) left them.
TEST(GeneratedRecording, ProjectionGoesThereAndBackInEachPass) {
  fixture::script("");
  Problem p;
  ASSERT_EQ(p.run(3, 1), 0);
  const vg::Plan& plan = *vg::state_view::state().plan;
  const std::vector<fakevk_dispatch> ds = dispatches();
  ASSERT_EQ(ds.size(), 1u + 3u + 2u + 2u);
  ASSERT_EQ(ds[0].shader_hash, kernel_hash(vg::kKernelProject));
  vg::ProjectPush setup;
  std::memcpy(&setup, ds[0].push, sizeof setup);
  EXPECT_EQ(setup.mode, vg::ProjectMode::SetUp);
  const vg::Pass& rows = plan.passes.rows.at(0);
  const vg::Pass& columns = plan.passes.columns.at(0);
  using vg::FusedOp;
  const vg::gen::PassKernel rows_forward{rows, 12, false, FusedOp::None, true, false};
  const vg::gen::PassKernel columns_trip{columns, 10,   false, FusedOp::None, false,
                                         false,   true, false, FusedOp::Weight};
  const vg::gen::PassKernel rows_trip{rows, 12,   false, FusedOp::None, false,
                                      false, true, true, FusedOp::ConstrainReal};
  const vg::gen::PassKernel rows_inverse{rows, 12, false, FusedOp::ConstrainReal, true, true};
  struct Want {
    const vg::gen::PassKernel& kernel;
    bool inverse;
  };
  const Want want[] = {{rows_forward, false}, {columns_trip, false}, {rows_trip, false},
                       {columns_trip, false}, {rows_trip, false},    {columns_trip, false},
                       {rows_inverse, true}};
  for (size_t i = 1; i < ds.size(); ++i) {
    SCOPED_TRACE("pass " + std::to_string(i));
    const vg::gen::PassKernel& k = want[i - 1].kernel;
    const std::vector<uint32_t> spirv =
        gx::compile_compute_shader(vg::gen::pass_source(k), vg::gen::pass_name(k));
    EXPECT_EQ(ds[i].shader_hash, fakevk_hash(spirv.data(), spirv.size() * sizeof(uint32_t)));
    EXPECT_EQ(pushed_word(ds[i]), want[i - 1].inverse ? 1u : 0u);
    const bool weight = k.mid == FusedOp::Weight;
    const bool constrain = k.mid == FusedOp::ConstrainReal || k.op == FusedOp::ConstrainReal;
    EXPECT_EQ(ds[i].bound[3], weight ? handle(plan.buf_weight) : 0u);
    EXPECT_EQ(ds[i].bound[4], constrain ? handle(plan.buf_known) : 0u);
    EXPECT_EQ(ds[i].bound[5], constrain ? handle(plan.buf_values) : 0u);
  }
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

// A stack that fits is one transform of more lines: one dispatch per pass
// for all seven images, the columns' pass taking the image as an index of
// its own, in one submission.
TEST(GeneratedRecording, StackIsOneDispatchPerPass) {
  fixture::script("");
  constexpr int kImages = 7;
  std::vector<double> data(2 * 12 * 10 * kImages, 1.0);
  ASSERT_EQ(vg_fft2d_many(12, 10, kImages, 0, data.data()), 0);
  const vg::Plan& plan = *vg::state_view::state().plan;
  EXPECT_EQ(plan.images, kImages);
  EXPECT_EQ(plan.buf_a.size, 12u * 10u * kImages * 16u);
  ASSERT_EQ(plan.passes.rows.size(), 1u);
  ASSERT_EQ(plan.passes.columns.size(), 1u);
  const vg::Pass& columns = plan.passes.columns[0];
  EXPECT_EQ(columns.sub.images, kImages);
  EXPECT_EQ(columns.sub.image_stride, 12 * 10);
  const std::vector<fakevk_dispatch> ds = dispatches();
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].shader_hash, pass_hash(plan.passes.rows[0], 12, vg::FusedOp::None, true, false));
  EXPECT_EQ(ds[1].shader_hash, pass_hash(columns, 10, vg::FusedOp::None, false, true));
  EXPECT_EQ(ds[1].group_count[0], columns.groups);
  EXPECT_EQ(ds[0].submit, ds[1].submit);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

// A stack beyond the storage binding or a quarter of the device-local heap
// (one of the two work buffers' share of half of it) goes in pieces of
// whole images, as equal as they come: each piece one submission of the
// passes.
struct PieceCase {
  const char* name;
  const char* scenario;
  int count;
  int pieces;
};

class StackPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(StackPieces, OneSubmissionPerPiece) {
  const PieceCase& c = GetParam();
  fixture::script(c.scenario);
  std::vector<double> data(2 * 12 * 10 * static_cast<size_t>(c.count), 1.0);
  ASSERT_EQ(vg_fft2d_many(12, 10, c.count, 0, data.data()), 0) << fakevk_events();
  std::map<int, int> per_submit;
  for (const fakevk_dispatch& d : dispatches()) ++per_submit[d.submit];
  EXPECT_EQ(static_cast<int>(per_submit.size()), c.pieces);
  for (const auto& [submit, count] : per_submit) EXPECT_EQ(count, 2) << "submission " << submit;
  EXPECT_EQ(vg::state_view::state().plan->images, (c.count + c.pieces - 1) / c.pieces);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

// 12 x 10 in double precision: 1920 bytes an image.
const PieceCase kPieceCases[] = {
    {"binding_of_two", "device G\nlimits storage_range=3840\n", 5, 3},
    {"binding_of_three", "device G\nlimits storage_range=6000\n", 9, 3},
    {"heap_of_eight", "device G\nheap size=16K flags=device_local\nheap size=1G\n"
                      "memtype flags=device_local heap=0\n"
                      "memtype flags=host_visible|host_coherent heap=1\n", 7, 4},
};

INSTANTIATE_TEST_SUITE_P(Limits, StackPieces, ::testing::ValuesIn(kPieceCases),
                         [](const ::testing::TestParamInfo<PieceCase>& info) {
                           return std::string(info.param.name);
                         });

// However many iterations, no submission holds more than the cap, each holds
// whole iterations, every one but the last as many as fit, and all of them
// are recorded: on both pass paths.
struct CapCase {
  const char* passes;
  int per_iteration;  // 12 x 10: generated, both axes there and back; radix 2 + 2 passes each way, 2 steps
  int first;          // what the first submission holds besides: the set-up dispatch, the rows' first forward
  bool real = false;  // real data: the loop on real transforms, with no set-up dispatch
};

class SubmissionCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(SubmissionCap, HoldsForALongRun) {
  const CapCase c = GetParam();
  fixture::script("");
  setenv("VORN_GPU_FFT_PASSES", c.passes, 1);
  Problem p;
  if (c.real)
    for (size_t j = 0; j < Problem::n; ++j) p.z[2 * j + 1] = p.z0[2 * j + 1] = 0.0;
  constexpr int kIters = 1000;
  ASSERT_EQ(p.run(kIters, 1), 0);
  EXPECT_EQ(vg::state_view::state().plan->real, c.real);
  std::map<int, int> per_submit;
  for (const fakevk_dispatch& d : dispatches()) ++per_submit[d.submit];
  int total = 0;
  for (const auto& [submit, count] : per_submit) {
    EXPECT_LE(count, vg::kMaxDispatchesPerSubmit) << "submission " << submit;
    const int extra = submit == per_submit.begin()->first ? c.first : 0;
    EXPECT_EQ((count - extra) % c.per_iteration, 0) << "submission " << submit;
    if (submit != per_submit.rbegin()->first) {
      EXPECT_GT(count + c.per_iteration, vg::kMaxDispatchesPerSubmit)
          << "submission " << submit << " had room for another iteration";
    }
    total += count - extra;
  }
  EXPECT_EQ(total, kIters * c.per_iteration);
  EXPECT_GT(per_submit.size(), 1u);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

INSTANTIATE_TEST_SUITE_P(Paths, SubmissionCap,
                         ::testing::Values(CapCase{"tiles", 2, 2}, CapCase{"radix", 10, 1},
                                           CapCase{"tiles", 2, 1, true}),
                         [](const ::testing::TestParamInfo<CapCase>& info) {
                           return std::string(info.param.passes) + (info.param.real ? "_real" : "");
                         });

}  // namespace
