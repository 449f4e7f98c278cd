// The pass planner: which kernel runs each axis, how long lines are split, and
// how tiles sit in memory. Properties every plan must keep are checked for
// every supported length; a table pins the choices for shapes that matter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "engine/engine.h"
#include "engine/passes.h"

namespace {

using vg::AxisShape;
using vg::Pass;
using vg::PassLimits;
using vg::PassMode;

constexpr PassLimits kGpu{32768, 1024, false};
constexpr PassLimits kSmallest{16384, 256, false};  // what device selection still accepts
constexpr PassLimits kCpu{32768, 1024, true};

struct Summary {
  std::vector<int> radix_passes;       // radices of the per-radix passes, in order
  std::vector<int> stages;             // stages of the tile pass; empty without one
  int ns = 0;                          // ns of the tile pass
  int tile = 0;
};

Summary summarize(const std::vector<Pass>& passes) {
  Summary s;
  for (const Pass& p : passes) {
    if (!p.lines) {
      s.radix_passes.push_back(p.radices[0]);
      continue;
    }
    s.stages = p.radices;
    s.ns = p.ns;
    s.tile = p.tile;
  }
  return s;
}

TEST(Passes, ChoicesForCommonShapes) {
  struct Case {
    AxisShape axis;
    bool fp32;
    std::vector<int> radix_passes;
    std::vector<int> stages;
    int tile;
  };
  // Rows are contiguous (elem_stride 1); columns of an nx-wide array have
  // line_stride 1 and elem_stride nx.
  const Case cases[] = {
      {{256, 256, 256, 1}, false, {}, {16, 16}, 4},        // short rows: several per tile
      {{1024, 1024, 1024, 1}, false, {}, {16, 16, 4}, 1},  // a row fills half the memory
      {{2048, 2048, 2048, 1}, false, {4}, {16, 16, 2}, 2},  // too long: one outer pass
      {{2048, 2048, 2048, 1}, true, {}, {16, 16, 8}, 1},   // fits in single precision
      {{1000, 1000, 1000, 1}, false, {}, {8, 5, 5, 5}, 1},
      {{256, 256, 1, 256}, false, {}, {16, 16}, 4},        // columns: 64 bytes adjacent
      {{256, 256, 1, 256}, true, {}, {16, 16}, 8},
      {{1024, 1024, 1, 1024}, false, {4}, {16, 16}, 4},    // split to keep lines adjacent
      {{512, 512, 1, 512}, false, {}, {16, 16, 2}, 2},     // 32 bytes of adjacent lines
      {{7, 3, 7, 1}, false, {}, {7}, 1},                   // one stage, three lines
      {{12, 10, 12, 1}, false, {}, {4, 3}, 1},
      {{16384, 4, 16384, 1}, false, {4, 4, 4}, {16, 16}, 4},
  };
  for (const Case& c : cases) {
    const Summary s = summarize(vg::plan_axis(c.axis, c.fp32, kGpu, PassMode::Auto));
    SCOPED_TRACE(testing::Message() << "n " << c.axis.n << " lines " << c.axis.lines
                                    << " elem_stride " << c.axis.elem_stride << " fp32 "
                                    << c.fp32);
    EXPECT_EQ(s.radix_passes, c.radix_passes);
    EXPECT_EQ(s.stages, c.stages);
    EXPECT_EQ(s.tile, c.tile);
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

// Whatever the length: the radices multiply to n, in per-radix passes first
// and one tile pass last; ns follows the passes; a tile and its two halves fit
// the device and its threads the workgroup; tiles cover every line once; the
// tile's lines are neighbours that never cross the end of their run.
TEST(Passes, EveryPlanCoversTheAxisWithinTheLimits) {
  for (const PassLimits& limits : {kGpu, kSmallest}) {
    for (bool fp32 : {false, true}) {
      for (int n = 2; n <= 20000; ++n) {
        if (vg::factor(n).empty()) continue;
        for (const AxisShape axis : {AxisShape{n, 6, n, 1}, AxisShape{n, 64, 1, 64}}) {
          const std::vector<Pass> passes = vg::plan_axis(axis, fp32, limits, PassMode::Auto);
          SCOPED_TRACE(testing::Message() << "n " << n << " elem_stride " << axis.elem_stride
                                          << " fp32 " << fp32 << " shared " << limits.shared_bytes);
          ASSERT_FALSE(passes.empty());
          ASSERT_TRUE(passes.back().lines) << "every axis ends in a tile pass";
          long long product = 1;
          for (const Pass& p : passes) {
            EXPECT_EQ(p.ns, product);
            for (int r : p.radices) {
              EXPECT_TRUE(r == 2 || r == 3 || r == 4 || r == 5 || r == 7 || (p.lines && (r == 8 || r == 16)));
              product *= r;
            }
            if (&p != &passes.back()) {
              EXPECT_FALSE(p.lines);
            }
          }
          EXPECT_EQ(product, n);
          const Pass& t = passes.back();
          const int elem = fp32 ? 8 : 16;
          EXPECT_LE(t.radices.size(), 6u);
          EXPECT_LE(2LL * t.tile * t.len * elem, limits.shared_bytes);
          EXPECT_GE(t.threads, 1);
          EXPECT_LE(t.threads, static_cast<int>(limits.invocations));
          EXPECT_EQ(static_cast<long long>(t.tiles) * t.tile, static_cast<long long>(axis.lines) * t.ns);
          const int fast = (t.ns > 1 && axis.elem_stride < axis.line_stride) ? t.ns : axis.lines;
          EXPECT_EQ(fast % t.tile, 0);
        }
      }
    }
  }
}

TEST(Passes, RadixModeAndEnvironment) {
  const AxisShape rows{1024, 8, 1024, 1};
  for (const auto& [limits, mode] : {std::pair{kGpu, PassMode::Radix}, std::pair{kCpu, PassMode::Auto}}) {
    // 8 lines of 1024: small enough for per-radix passes on a CPU implementation.
    const std::vector<Pass> radix = vg::plan_axis(rows, false, limits, mode);
    ASSERT_EQ(radix.size(), 5u);
    for (const Pass& p : radix) EXPECT_FALSE(p.lines);
  }
  // Forced onto a CPU implementation, a tile pass takes one SIMD row of invocations.
  const Pass cpu_tile = vg::plan_axis(rows, false, kCpu, PassMode::Tiles).back();
  EXPECT_TRUE(cpu_tile.lines);
  EXPECT_EQ(cpu_tile.threads, 8);
  EXPECT_EQ(vg::plan_axis(rows, false, kGpu, PassMode::Auto).back().threads, 64);
  // From 2^18 elements on, a CPU implementation gets tile passes too.
  EXPECT_FALSE(vg::plan_axis({1024, 255, 1024, 1}, false, kCpu, PassMode::Auto).back().lines);
  EXPECT_TRUE(vg::plan_axis({1024, 256, 1024, 1}, false, kCpu, PassMode::Auto).back().lines);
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
                        {"", PassMode::Auto}};
  for (const Case& c : cases) {
    setenv("VORN_GPU_FFT_PASSES", c.value, 1);
    EXPECT_EQ(vg::pass_mode(), c.mode) << "'" << c.value << "'";
  }
  unsetenv("VORN_GPU_FFT_PASSES");
  EXPECT_EQ(vg::pass_mode(), PassMode::Auto);
}

}  // namespace
