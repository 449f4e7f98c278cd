// The pass planner: which kernel runs each axis, how long axes are split, and
// how tiles sit in memory. Properties every plan must keep are checked for
// every supported length; a table pins the choices for shapes that matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "engine/engine.h"
#include "engine/generator/codelets.h"
#include "engine/passes.h"

namespace {

using vg::AxisShape;
using vg::Pass;
using vg::PassLimits;
using vg::PassMode;

constexpr PassLimits kGpu{32768, 1024, false, UINT64_MAX};
constexpr PassLimits kSmallest{16384, 256, false, UINT64_MAX};  // what device selection still accepts
constexpr PassLimits kCpu{32768, 1024, true, UINT64_MAX};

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
  for (const Pass& p : passes) out.push_back({p.generated ? p.len : 0, p.radices, p.tile});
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
      // Rows: a whole row per pass up to 2048 doubles, radix-8 stages (the
      // remainder as 4 or 4 x 4), short rows two to a workgroup.
      {{256, 256, 256, 1}, false, kCpu, {{256, {8, 8, 4}, 2}}},
      {{1024, 1024, 1024, 1}, false, kCpu, {{1024, {8, 8, 4, 4}, 1}}},
      {{2048, 2048, 2048, 1}, false, kCpu, {{2048, {8, 8, 8, 4}, 1}}},
      {{1000, 1000, 1000, 1}, false, kCpu, {{1000, {8, 5, 5, 5}, 1}}},
      {{729, 4, 729, 1}, false, kGpu, {{729, {3, 3, 3, 3, 3, 3}, 1}}},
      {{7, 3, 7, 1}, false, kGpu, {{7, {7}, 3}}},  // one stage, three lines
      {{12, 10, 12, 1}, false, kGpu, {{12, {4, 3}, 10}}},
      // Columns on a CPU implementation: narrow tiles cost address work, so
      // long columns split in two with wide tiles; 256 fits one pass.
      {{256, 256, 1, 256}, false, kCpu, {{256, {8, 8, 4}, 8}}},
      // A tile of several sub-lines stops at 4096 points (8 for each of 512
      // invocations): more is more code. FP32 fits twice the columns.
      {{1024, 1024, 1, 1024}, false, kCpu, {{16, {16}, 256}, {64, {8, 8}, 32}}},
      {{1024, 1024, 1, 1024}, true, kCpu, {{16, {16}, 256}, {64, {8, 8}, 64}}},
      {{2048, 2048, 1, 2048}, false, kCpu, {{32, {8, 4}, 64}, {64, {8, 8}, 32}}},
      {{2048, 2048, 1, 2048}, true, kCpu, {{32, {8, 4}, 128}, {64, {8, 8}, 64}}},
      {{1000, 1000, 1, 1000}, false, kCpu, {{25, {5, 5}, 50}, {40, {8, 5}, 50}}},
      // Columns on a GPU: bytes decide, so as few passes as keep whole
      // 64-byte runs of neighbours.
      {{256, 256, 1, 256}, false, kGpu, {{256, {8, 8, 4}, 8}}},
      {{1024, 1024, 1, 1024}, false, kGpu, {{1024, {8, 8, 4, 4}, 2}}},
      {{2048, 2048, 1, 2048}, false, kGpu, {{4, {4}, 1024}, {512, {8, 8, 8}, 4}}},
      {{10, 12, 1, 12}, false, kGpu, {{10, {2, 5}, 12}}},
      {{1000, 1000, 1, 1000}, false, kGpu, {{1000, {8, 5, 5, 5}, 2}}},
      // Tiles of any width that divides the lines: 3^11 columns.
      {{48, 177147, 1, 177147}, false, kCpu, {{48, {4, 4, 3}, 27}}},
      // Long rows: four-step passes.
      {{16384, 4, 16384, 1}, false, kGpu, {{32, {8, 4}, 64}, {512, {8, 8, 8}, 4}}},
      {{1 << 24, 1, 1 << 24, 1}, false, kCpu,
       {{256, {8, 8, 4}, 8}, {256, {8, 8, 4}, 8}, {256, {8, 8, 4}, 8}}},
      // Less workgroup memory: more passes.
      {{2048, 2048, 2048, 1}, false, kSmallest, {{8, {8}, 256}, {256, {8, 8, 4}, 4}}},
      // FP32 4096-point rows: one sub-line of 16 points an invocation.
      {{4096, 4, 4096, 1}, true, kGpu, {{4096, {8, 8, 8, 8}, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.axis.n << " lines " << c.axis.lines
                                    << " elem_stride " << c.axis.elem_stride << " fp32 "
                                    << c.fp32 << " cpu " << c.limits.cpu_device);
    EXPECT_EQ(summarize(vg::plan_axis(c.axis, c.fp32, c.limits, PassMode::Auto)), c.passes);
  }
}

// Where each sub-line of a generated pass reads and writes, from its
// description: every element of the axis is read once and written once.
void expect_covers(const AxisShape& axis, const Pass& p) {
  const vg::SubLines& s = p.sub;
  const size_t extent = static_cast<size_t>(axis.images - 1) * axis.image_stride +
                        static_cast<size_t>(axis.lines - 1) * axis.line_stride +
                        static_cast<size_t>(axis.n - 1) * axis.elem_stride + 1;
  std::vector<int> reads(extent, 0), writes(extent, 0);
  for (int image = 0; image < s.images; ++image)
    for (int i2 = 0; i2 < s.count[2]; ++i2)
      for (int i1 = 0; i1 < s.count[1]; ++i1)
        for (int i0 = 0; i0 < s.count[0]; ++i0)
          for (int e = 0; e < p.len; ++e) {
            const int first = image * s.image_stride;
            ++reads.at(static_cast<size_t>(first + i0 * s.in[0] + i1 * s.in[1] + i2 * s.in[2] +
                                           e * s.in_step));
            ++writes.at(static_cast<size_t>(first + i0 * s.out[0] + i1 * s.out[1] + i2 * s.out[2] +
                                            e * s.out_step));
          }
  for (int image = 0; image < axis.images; ++image)
    for (int line = 0; line < axis.lines; ++line)
      for (int k = 0; k < axis.n; ++k) {
        const size_t at = static_cast<size_t>(image) * axis.image_stride +
                          static_cast<size_t>(line) * axis.line_stride +
                          static_cast<size_t>(k) * axis.elem_stride;
        ASSERT_EQ(reads[at], 1) << "image " << image << " line " << line << " element " << k;
        ASSERT_EQ(writes[at], 1) << "image " << image << " line " << line << " element " << k;
      }
}

// Whatever the length: generated passes only, their lengths multiply to n
// with ns following them; each stage a butterfly with a codelet; a tile
// fits the device's workgroup memory, its invocations the workgroup, and
// no invocation holds more than 16 points; tiles cover the sub-lines and
// never cross the end of a run of neighbours, one per workgroup of a grid
// whose rows are at most 65535 long; short axes are read and written
// exactly once, every image of a stack's columns too.
TEST(Passes, EveryPlanCoversTheAxisWithinTheLimits) {
  for (const PassLimits& limits : {kGpu, kSmallest, kCpu}) {
    for (bool fp32 : {false, true}) {
      for (int n = 2; n <= 20000; ++n) {
        if (vg::factor(n).empty()) continue;
        for (const AxisShape axis :
             {AxisShape{n, 6, n, 1}, AxisShape{n, 64, 1, 64}, AxisShape{n, 8, 1, 8, 3, 8 * n}}) {
          const std::vector<Pass> passes = vg::plan_axis(axis, fp32, limits, PassMode::Tiles);
          SCOPED_TRACE(testing::Message() << "n " << n << " elem_stride " << axis.elem_stride
                                          << " fp32 " << fp32 << " shared " << limits.shared_bytes
                                          << " cpu " << limits.cpu_device);
          ASSERT_FALSE(passes.empty());
          long long ns = 1;
          for (const Pass& p : passes) {
            ASSERT_TRUE(p.generated);
            EXPECT_EQ(p.ns, ns);
            int len = 1;
            for (int r : p.radices) {
              EXPECT_TRUE(vg::gen::has_codelet(r)) << r;
              len *= r;
            }
            EXPECT_EQ(len, p.len);
            ns *= p.len;
            const int elem = fp32 ? 8 : 16;
            if (p.radices.size() > 1) {
              EXPECT_LE(1LL * p.tile * p.len * elem, limits.shared_bytes);
            }
            EXPECT_GE(p.threads, 1);
            EXPECT_LE(p.threads, static_cast<int>(limits.invocations));
            EXPECT_LE(1LL * p.tile * p.len, 16LL * p.threads);
            const long long sub_lines =
                1LL * p.sub.count[0] * p.sub.count[1] * p.sub.count[2] * p.sub.images;
            EXPECT_EQ(sub_lines, 1LL * axis.lines * n / p.len * axis.images);
            EXPECT_EQ(1LL * p.tiles * p.tile, sub_lines);
            EXPECT_EQ(p.sub.count[0] % p.tile, 0);
            EXPECT_LE(p.groups, 65535u);
            EXPECT_GE(1LL * p.groups * p.groups_y, p.tiles);
            EXPECT_LT(1LL * p.groups * (p.groups_y - 1), p.tiles);
            if (n <= 4096) expect_covers(axis, p);
          }
          EXPECT_EQ(ns, n);
        }
      }
    }
  }
}

// Every supported length up to 2^24 takes generated passes, at most three,
// even with the least workgroup memory a device may have (in FP64, which
// fits half the points of FP32).
TEST(Passes, EveryLengthUpTo2To24IsGenerated) {
  for (long long n2 = 1; n2 <= (1 << 24); n2 *= 2)
    for (long long n3 = n2; n3 <= (1 << 24); n3 *= 3)
      for (long long n5 = n3; n5 <= (1 << 24); n5 *= 5)
        for (long long n7 = n5; n7 <= (1 << 24); n7 *= 7) {
          if (n7 < 2) continue;
          const int n = static_cast<int>(n7);
          const std::vector<Pass> passes =
              vg::plan_axis(AxisShape{n, 1, n, 1}, false, kSmallest, PassMode::Auto);
          ASSERT_FALSE(passes.empty()) << n;
          EXPECT_TRUE(passes[0].generated) << n;
          EXPECT_LE(passes.size(), 3u) << n;
        }
}

// A round trip holds its tile in workgroup memory between its halves, even
// where the planned pass has one stage and a wide tile of its own; a whole
// axis that fits one pass goes there and back even where the transform
// splits it.
TEST(Passes, RoundTripsHoldTheirTileInWorkgroupMemory) {
  for (const PassLimits& limits : {kGpu, kSmallest, kCpu})
    for (const bool fp32 : {false, true})
      for (const AxisShape axis : {AxisShape{4, 8192, 4, 1}, AxisShape{4, 8192, 1, 8192},
                                   AxisShape{16, 4096, 1, 4096}, AxisShape{2048, 2048, 1, 2048},
                                   AxisShape{256, 256, 256, 1}}) {
        SCOPED_TRACE(testing::Message() << "n " << axis.n << " elem_stride " << axis.elem_stride
                                        << " fp32 " << fp32 << " shared " << limits.shared_bytes);
        const std::vector<Pass> planned = vg::plan_axis(axis, fp32, limits, PassMode::Auto);
        Pass trip;
        const bool fits = 1LL * axis.n * (fp32 ? 8 : 16) <= limits.shared_bytes;
        ASSERT_EQ(vg::round_trip_pass(axis, fp32, limits, planned, trip), fits);
        if (!fits) continue;
        EXPECT_EQ(trip.len, axis.n);
        EXPECT_LE(1LL * trip.tile * trip.len * (fp32 ? 8 : 16), limits.shared_bytes);
      }
}

TEST(Passes, RadixModeAndEnvironment) {
  const AxisShape rows{1024, 8, 1024, 1};
  const std::vector<Pass> radix = vg::plan_axis(rows, false, kGpu, PassMode::Radix);
  ASSERT_EQ(radix.size(), 5u);
  for (const Pass& p : radix) EXPECT_FALSE(p.generated);
  // Automatic: generated passes on both classes of device, at every size,
  // as long as the array fits one storage buffer binding.
  for (const PassLimits& limits : {kCpu, kGpu}) {
    const std::vector<Pass> auto_passes = vg::plan_axis(rows, false, limits, PassMode::Auto);
    ASSERT_EQ(auto_passes.size(), 1u);
    EXPECT_TRUE(auto_passes[0].generated);
    EXPECT_EQ(auto_passes[0].threads, 128);
    PassLimits narrow = limits;
    narrow.storage_range = 1024 * 8 * 16 - 1;
    for (const PassMode mode : {PassMode::Auto, PassMode::Tiles})
      for (const Pass& p : vg::plan_axis(rows, false, narrow, mode)) EXPECT_FALSE(p.generated);
    narrow.storage_range = 1024 * 8 * 16;
    EXPECT_TRUE(vg::plan_axis(rows, false, narrow, PassMode::Auto)[0].generated);
  }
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
