// What the tile passes record against the stand-in Vulkan (an integrated GPU,
// where tile passes are the default), and how a long projection run is cut
// into submissions on both pass paths.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/state_view.h"
#include "fake_fixture.h"
#include "include/vorn_gpu_vulkan.h"
#include "kernels/kernels.h"

namespace {

uint64_t kernel_hash(int kernel) {
  return fakevk_hash(vg::kShaders[kernel].code, vg::kShaders[kernel].size);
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

// 12 x 10: one tile pass per axis, rows then columns, from A to B and back,
// every dispatch followed by its barrier; each pass's geometry in its block.
TEST(TileRecording, OnePassPerAxis) {
  fixture::script("");
  std::vector<double> data(2 * 12 * 10, 1.0);
  ASSERT_EQ(vg_fft2d(12, 10, 1, data.data()), 0);
  const vg::Plan& plan = *vg::state_view::state().plan;
  const std::vector<fakevk_dispatch> ds = dispatches();
  ASSERT_EQ(ds.size(), 2u);
  // Rows: ten whole lines 12 apart, each contiguous. Columns: twelve
  // neighbouring lines, elements 12 apart.
  struct Want {
    uint64_t src, dst, tw;
    int count0, in0, step;
  };
  const Want want[] = {{plan.buf_a.address, plan.buf_b.address, plan.tw_x.address, 10, 12, 1},
                       {plan.buf_b.address, plan.buf_a.address, plan.tw_y.address, 12, 1, 12}};
  for (size_t i = 0; i < ds.size(); ++i) {
    SCOPED_TRACE("pass " + std::to_string(i));
    EXPECT_EQ(ds[i].shader_hash, kernel_hash(vg::kKernelLines));
    ASSERT_EQ(ds[i].push_size, sizeof(vg::LinesPush));
    vg::LinesPush p;
    std::memcpy(&p, ds[i].push, sizeof p);
    EXPECT_EQ(p.src, want[i].src);
    EXPECT_EQ(p.dst, want[i].dst);
    EXPECT_EQ(p.tw, want[i].tw);
    EXPECT_EQ(p.count0, want[i].count0);
    EXPECT_EQ(p.in0, want[i].in0);
    EXPECT_EQ(p.out0, want[i].in0);
    EXPECT_EQ(p.in_step, want[i].step);
    EXPECT_EQ(p.out_step, want[i].step);
    EXPECT_EQ(p.n_over_len, 1);
    EXPECT_EQ(p.inverse, 1);
    EXPECT_EQ(p.op, 0);
    EXPECT_EQ(ds[i].submit, ds[0].submit);
  }
  EXPECT_GE(fakevk_barrier_count(), 2);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

// An axis too long for a tile goes in several tile passes, four-step
// fashion: each reads its sub-lines' elements n / len apart, the first writes
// them back in blocks, and each later one works on the residues of the
// passes before it.
TEST(TileRecording, LongAxisSplitsIntoTilePasses) {
  fixture::script("");
  constexpr int n = 65536;
  std::vector<double> data(2 * n, 1.0);
  ASSERT_EQ(vg_fft2d(n, 1, 0, data.data()), 0);
  const std::vector<fakevk_dispatch> ds = dispatches();
  ASSERT_GE(ds.size(), 2u);
  int ns0 = 1;
  for (size_t i = 0; i < ds.size(); ++i) {
    SCOPED_TRACE("pass " + std::to_string(i));
    EXPECT_EQ(ds[i].shader_hash, kernel_hash(vg::kKernelLines));
    vg::LinesPush p;
    std::memcpy(&p, ds[i].push, sizeof p);
    ASSERT_GT(p.n_over_len, 0);
    const int len = n / p.n_over_len;
    EXPECT_EQ(len * p.n_over_len, n);
    EXPECT_GT(len, 1);
    EXPECT_EQ(p.in_step, p.n_over_len);
    EXPECT_EQ(p.out_step, ns0);
    ns0 *= len;
  }
  EXPECT_EQ(ns0, n);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

// On tile passes an iteration is the two transforms alone: the weight and the
// constraint ride on their last passes, which find the weights, markers and
// known values where the call's set-up dispatch (the projection kernel's only
// run) left them.
TEST(TileRecording, ProjectionStepsRideOnThePasses) {
  fixture::script("");
  Problem p;
  ASSERT_EQ(p.run(3, 1), 0);
  const vg::Plan& plan = *vg::state_view::state().plan;
  const std::vector<fakevk_dispatch> ds = dispatches();
  ASSERT_EQ(ds.size(), 1u + 3u * 4u);
  ASSERT_EQ(ds[0].shader_hash, kernel_hash(vg::kKernelProject));
  vg::ProjectPush setup;
  std::memcpy(&setup, ds[0].push, sizeof setup);
  EXPECT_EQ(setup.mode, vg::ProjectMode::SetUp);
  for (size_t i = 1; i < ds.size(); ++i) {
    SCOPED_TRACE("pass " + std::to_string(i));
    EXPECT_EQ(ds[i].shader_hash, kernel_hash(vg::kKernelLines));
    vg::LinesPush push;
    std::memcpy(&push, ds[i].push, sizeof push);
    EXPECT_EQ(push.weight, plan.buf_weight.address);
    EXPECT_EQ(push.known, plan.buf_known.address);
    EXPECT_EQ(push.values, plan.buf_values.address);
  }
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

// However many iterations, no submission holds more than the cap, each holds
// whole iterations, every one but the last as many as fit, and all of them
// are recorded: on both pass paths.
struct CapCase {
  const char* passes;
  int per_iteration;  // 12 x 10: tiles 2 + 2; radix 2 + 2 passes each way, 2 projection steps
};

class SubmissionCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(SubmissionCap, HoldsForALongRun) {
  const CapCase c = GetParam();
  fixture::script("");
  setenv("VORN_GPU_FFT_PASSES", c.passes, 1);
  Problem p;
  constexpr int kIters = 1000;
  ASSERT_EQ(p.run(kIters, 1), 0);
  std::map<int, int> per_submit;
  for (const fakevk_dispatch& d : dispatches()) ++per_submit[d.submit];
  int total = 0;
  for (const auto& [submit, count] : per_submit) {
    EXPECT_LE(count, vg::kMaxDispatchesPerSubmit) << "submission " << submit;
    // The first also holds the set-up dispatch.
    const int set_up = submit == per_submit.begin()->first ? 1 : 0;
    EXPECT_EQ((count - set_up) % c.per_iteration, 0) << "submission " << submit;
    if (submit != per_submit.rbegin()->first) {
      EXPECT_GT(count + c.per_iteration, vg::kMaxDispatchesPerSubmit)
          << "submission " << submit << " had room for another iteration";
    }
    total += count - set_up;
  }
  EXPECT_EQ(total, kIters * c.per_iteration);
  EXPECT_GT(per_submit.size(), 1u);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

INSTANTIATE_TEST_SUITE_P(Paths, SubmissionCap,
                         ::testing::Values(CapCase{"tiles", 4}, CapCase{"radix", 10}),
                         [](const ::testing::TestParamInfo<CapCase>& info) {
                           return std::string(info.param.passes);
                         });

}  // namespace
