// The pass planner: which kernel runs each axis, how long axes are split, and
// how tiles sit in memory. Properties every plan must keep are checked for
// every supported length; a table pins the choices for shapes that matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "engine/engine.h"
#include "engine/passes.h"
#include "kernels/tile_pass.h"

namespace {

using vg::AxisShape;
using vg::Pass;
using vg::PassLimits;
using vg::PassMode;

constexpr PassLimits kGpu{32768, 1024, false};
constexpr PassLimits kSmallest{16384, 256, false};  // what device selection still accepts
constexpr PassLimits kCpu{32768, 1024, true};

// A tile pass as the table below pins it.
struct Summary {
  int len;
  std::vector<int> stages;
  int tile;
  bool operator==(const Summary& o) const {
    return len == o.len && stages == o.stages && tile == o.tile;
  }
};

std::vector<Summary> summarize(const std::vector<Pass>& passes) {
  std::vector<Summary> out;
  for (const Pass& p : passes) out.push_back({p.lines ? p.len : 0, p.radices, p.tile});
  return out;
}

void PrintTo(const Summary& s, std::ostream* os) {
  *os << "{len " << s.len << " stages";
  for (int r : s.stages) *os << " " << r;
  *os << " tile " << s.tile << "}";
}

TEST(Passes, ChoicesForCommonShapes) {
  struct Case {
    AxisShape axis;
    bool fp32;
    PassLimits limits;
    std::vector<Summary> passes;
  };
  // Rows are contiguous (elem_stride 1); columns of an nx-wide array have
  // line_stride 1 and elem_stride nx.
  const Case cases[] = {
      // Short rows share a tile; a row of 2048 doubles fills the memory in one pass.
      {{256, 256, 256, 1}, false, kGpu, {{256, {16, 16}, 4}}},
      {{1024, 1024, 1024, 1}, false, kGpu, {{1024, {16, 16, 4}, 2}}},
      {{2048, 2048, 2048, 1}, false, kGpu, {{2048, {16, 16, 8}, 1}}},
      {{2048, 2048, 2048, 1}, true, kGpu, {{2048, {16, 16, 8}, 2}}},
      {{1000, 1000, 1000, 1}, false, kGpu, {{1000, {8, 5, 5, 5}, 2}}},
      // Columns on a GPU: tiles 256 bytes wide where the axis splits anyway,
      // down to 64 bytes where that saves a pass; a pass of one stage holds
      // no tile and takes a workgroup of columns.
      {{256, 256, 1, 256}, false, kGpu, {{256, {16, 16}, 8}}},
      {{1024, 1024, 1, 1024}, false, kGpu, {{8, {8}, 256}, {128, {16, 8}, 16}}},
      {{2048, 2048, 1, 2048}, false, kGpu, {{16, {16}, 256}, {128, {16, 8}, 16}}},
      {{2048, 2048, 1, 2048}, true, kGpu, {{16, {16}, 256}, {128, {16, 8}, 32}}},
      {{1000, 1000, 1, 1000}, false, kGpu, {{5, {5}, 8}, {200, {8, 5, 5}, 8}}},  // 8 | 1000
      // On a CPU implementation (tile passes from 2^18 elements) a tile is
      // held twice where that fits, and strided tiles need only 32 bytes of
      // neighbours.
      {{512, 512, 1, 512}, false, kCpu, {{512, {16, 16, 2}, 2}}},
      {{1024, 1024, 1, 1024}, false, kCpu, {{1024, {16, 16, 4}, 2}}},
      {{2048, 2048, 1, 2048}, false, kCpu, {{8, {8}, 8}, {256, {16, 16}, 4}}},
      // Long rows: four-step passes; six stages still fit one pass.
      {{16384, 4, 16384, 1}, false, kGpu, {{128, {16, 8}, 16}, {128, {16, 8}, 16}}},
      {{729, 4, 729, 1}, false, kGpu, {{729, {3, 3, 3, 3, 3, 3}, 1}}},
      {{810, 4, 810, 1}, false, kGpu, {{810, {2, 3, 3, 3, 3, 5}, 1}}},
      {{7, 3, 7, 1}, false, kGpu, {{7, {7}, 1}}},  // one stage, three lines
      {{12, 10, 12, 1}, false, kGpu, {{12, {4, 3}, 1}}},
      // Less workgroup memory: more passes.
      {{2048, 2048, 2048, 1}, false, kSmallest, {{16, {16}, 128}, {128, {16, 8}, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.axis.n << " lines " << c.axis.lines
                                    << " elem_stride " << c.axis.elem_stride << " fp32 "
                                    << c.fp32 << " cpu " << c.limits.cpu_device);
    EXPECT_EQ(summarize(vg::plan_axis(c.axis, c.fp32, c.limits, PassMode::Auto)), c.passes);
  }
}

// Rows whose radices make six tile stages (3^6; 2 3^4 5) and fit a tile: the
// whole axis is one tile pass, with no per-radix pass before it.
TEST(Passes, SixStageRowsTakeOneTrip) {
  for (const int n : {729, 810}) {
    for (const bool fp32 : {false, true}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " fp32 " << fp32);
      const std::vector<Pass> passes =
          vg::plan_axis(AxisShape{n, 64, n, 1}, fp32, kGpu, PassMode::Auto);
      ASSERT_EQ(passes.size(), 1u);
      EXPECT_TRUE(passes[0].lines);
      long long product = 1;
      for (int r : passes[0].radices) product *= r;
      EXPECT_EQ(product, n);
    }
  }
}

// Where each sub-line of a tile pass reads and writes, from its push block's
// description: every element of the axis is read once and written once.
void expect_covers(const AxisShape& axis, const Pass& p) {
  const vg::SubLines& s = p.sub;
  const size_t extent = static_cast<size_t>(axis.lines - 1) * axis.line_stride +
                        static_cast<size_t>(axis.n - 1) * axis.elem_stride + 1;
  std::vector<int> reads(extent, 0), writes(extent, 0);
  for (int i2 = 0; i2 < s.count[2]; ++i2)
    for (int i1 = 0; i1 < s.count[1]; ++i1)
      for (int i0 = 0; i0 < s.count[0]; ++i0)
        for (int e = 0; e < p.len; ++e) {
          ++reads.at(static_cast<size_t>(i0 * s.in[0] + i1 * s.in[1] + i2 * s.in[2] + e * s.in_step));
          ++writes.at(static_cast<size_t>(i0 * s.out[0] + i1 * s.out[1] + i2 * s.out[2] + e * s.out_step));
        }
  for (int line = 0; line < axis.lines; ++line)
    for (int k = 0; k < axis.n; ++k) {
      const size_t at = static_cast<size_t>(line) * axis.line_stride + static_cast<size_t>(k) * axis.elem_stride;
      ASSERT_EQ(reads[at], 1) << "line " << line << " element " << k;
      ASSERT_EQ(writes[at], 1) << "line " << line << " element " << k;
    }
}

// Whatever the length: tile passes only, their lengths multiply to n with ns
// following them; each stage a butterfly the kernel has, at most six; a tile
// (twice where held twice) fits the device, its threads the workgroup and its
// butterflies the registers; tiles cover the sub-lines and never cross the
// end of a run of neighbours; short axes are read and written exactly once.
TEST(Passes, EveryPlanCoversTheAxisWithinTheLimits) {
  for (const PassLimits& limits : {kGpu, kSmallest, kCpu}) {
    for (bool fp32 : {false, true}) {
      for (int n = 2; n <= 20000; ++n) {
        if (vg::factor(n).empty()) continue;
        for (const AxisShape axis : {AxisShape{n, 6, n, 1}, AxisShape{n, 64, 1, 64}}) {
          const std::vector<Pass> passes = vg::plan_axis(axis, fp32, limits, PassMode::Tiles);
          SCOPED_TRACE(testing::Message() << "n " << n << " elem_stride " << axis.elem_stride
                                          << " fp32 " << fp32 << " shared " << limits.shared_bytes
                                          << " cpu " << limits.cpu_device);
          ASSERT_FALSE(passes.empty());
          long long ns = 1;
          for (const Pass& p : passes) {
            ASSERT_TRUE(p.lines);
            EXPECT_EQ(p.ns, ns);
            int len = 1;
            for (int r : p.radices) {
              EXPECT_TRUE(r == 2 || r == 3 || r == 4 || r == 5 || r == 7 || r == 8 || r == 16) << r;
              len *= r;
            }
            EXPECT_EQ(len, p.len);
            EXPECT_LE(p.radices.size(), static_cast<size_t>(VG_TILE_MAX_STAGES));
            ns *= p.len;
            const int elem = fp32 ? 8 : 16;
            if (p.radices.size() > 1) {
              EXPECT_LE((p.two_copies ? 2LL : 1LL) * p.tile * p.len * elem, limits.shared_bytes);
            }
            EXPECT_GE(p.threads, 1);
            EXPECT_LE(p.threads, static_cast<int>(limits.invocations));
            const int min_radix = *std::min_element(p.radices.begin(), p.radices.end());
            const int widest = p.tile * (p.len / min_radix);
            if (!p.two_copies && p.radices.size() > 2) {
              EXPECT_LE((widest + p.threads - 1) / p.threads, VG_TILE_MAX_BUTTERFLIES);
            }
            const long long sub_lines = 1LL * p.sub.count[0] * p.sub.count[1] * p.sub.count[2];
            EXPECT_EQ(sub_lines, 1LL * axis.lines * n / p.len);
            EXPECT_EQ(1LL * p.tiles * p.tile, sub_lines);
            EXPECT_EQ(p.sub.count[0] % p.tile, 0);
            EXPECT_EQ(p.groups, static_cast<unsigned>(std::min(p.tiles, 65535)));
            if (n <= 4096) expect_covers(axis, p);
          }
          EXPECT_EQ(ns, n);
        }
      }
    }
  }
}

TEST(Passes, RadixModeAndEnvironment) {
  const AxisShape rows{1024, 8, 1024, 1};
  const std::vector<Pass> radix = vg::plan_axis(rows, false, kGpu, PassMode::Radix);
  ASSERT_EQ(radix.size(), 5u);
  for (const Pass& p : radix) EXPECT_FALSE(p.lines);
  // Automatic: on a CPU implementation per-radix passes below 2^18 elements
  // and tile passes from there, one SIMD row of invocations where the tile
  // is held twice; on GPUs tile passes with a workgroup of them.
  for (const Pass& p : vg::plan_axis(rows, false, kCpu, PassMode::Auto)) EXPECT_FALSE(p.lines);
  EXPECT_FALSE(vg::plan_axis({1024, 255, 1024, 1}, false, kCpu, PassMode::Auto).back().lines);
  const std::vector<Pass> cpu_tiles = vg::plan_axis({1024, 256, 1024, 1}, false, kCpu, PassMode::Auto);
  ASSERT_EQ(cpu_tiles.size(), 1u);
  EXPECT_TRUE(cpu_tiles[0].lines);
  EXPECT_EQ(cpu_tiles[0].threads, 8);
  const std::vector<Pass> gpu_tiles = vg::plan_axis(rows, false, kGpu, PassMode::Auto);
  ASSERT_EQ(gpu_tiles.size(), 1u);
  EXPECT_TRUE(gpu_tiles[0].lines);
  EXPECT_EQ(gpu_tiles[0].threads, 256);
  EXPECT_TRUE(vg::plan_axis({11, 8, 11, 1}, false, kGpu, PassMode::Auto).empty());

  struct Case {
    const char* value;
    PassMode mode;
  };
  // Exact words only, as for the precision: anything else leaves the choice to the planner.
  const Case cases[] = {{"radix", PassMode::Radix}, {"RADIX", PassMode::Radix},
                        {"tiles", PassMode::Tiles}, {"TILES", PassMode::Tiles},
                        {"auto", PassMode::Auto},   {"Radix", PassMode::Auto},
                        {" radix", PassMode::Auto}, {"tile", PassMode::Auto},
                        {"", PassMode::Auto},       {nullptr, PassMode::Auto}};
  for (const Case& c : cases)
    EXPECT_EQ(vg::parse_pass_mode(c.value), c.mode) << "'" << (c.value ? c.value : "unset") << "'";
}

// The variable is read once, at the first transform's planning: a later
// setenv (another thread's, say) changes nothing.
TEST(Passes, ModeIsReadOncePerProcess) {
  setenv("VORN_GPU_FFT_PASSES", "radix", 1);
  EXPECT_EQ(vg::pass_mode(), PassMode::Radix);
  setenv("VORN_GPU_FFT_PASSES", "tiles", 1);
  EXPECT_EQ(vg::pass_mode(), PassMode::Radix);
  unsetenv("VORN_GPU_FFT_PASSES");
  EXPECT_EQ(vg::pass_mode(), PassMode::Radix);
}

}  // namespace
