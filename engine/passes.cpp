// Pass planning: how many trips through device memory an axis takes.
#include "engine/passes.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "kernels/tile_pass.h"
#include "runtime/vk_runtime.h"

namespace vg {

namespace {

// Strided sub-lines are read across a tile, and a tile's neighbouring
// sub-lines are neighbours in memory. On GPUs a tile spans 256 bytes of a row
// (two whole 128-byte lines) where it has room; a pass saved is worth more
// than width down to 64 bytes (two whole 32-byte sectors), below which the
// axis is split instead. On CPU implementations, whose lanes load one by one
// anyway, a 64-byte cache line is the width to fill and 32 bytes the least
// worth a pass of its own.
constexpr int kGpuAdjacentBytes = 256;
constexpr int kGpuMinAdjacentBytes = 64;
constexpr int kCpuAdjacentBytes = 64;
constexpr int kCpuMinAdjacentBytes = 32;
// Tiles of contiguous lines stop growing once the dispatch would have fewer
// workgroups than this: every compute unit should get some.
constexpr int kMinTiles = 64;
// Invocations of a tile pass: on GPUs enough that each holds a butterfly or
// two, up to 256; on CPU implementations one row of their SIMD lanes (8 on
// llvmpipe), where every further row is another stack switched at every
// barrier, more only where the butterflies would not fit in registers.
constexpr int kTileThreadsGpu = 256;
constexpr int kTileThreadsCpu = 8;
// On a CPU implementation a tile pipeline takes one to three seconds to
// build, once per pass shape and process, and saves about half of a call;
// below this many elements a call is too short to earn that back soon, and
// the one radix pipeline serves every shape.
constexpr int64_t kCpuTileElements = int64_t(1) << 18;
// A tile pass needs this many workgroups at most; the kernel loops over the rest.
constexpr int kMaxGroups = 65535;
// Passes an axis may be split into.
constexpr int kMaxTilePasses = 3;

std::atomic<int> g_mode{-1};  // PassMode, -1 until read
std::atomic<bool> g_as_gpu{false};

// Largest power of two that divides v, at most cap.
int pow2_divisor(int v, int cap) {
  int d = 1;
  while (d * 2 <= cap && v % (d * 2) == 0) d *= 2;
  return d;
}

std::vector<Pass> radix_passes(const std::vector<int>& radices, int lines, int n) {
  std::vector<Pass> passes;
  int ns = 1;
  for (int radix : radices) {
    Pass p;
    p.radices = {radix};
    p.ns = ns;
    p.len = n;
    p.groups = workgroups_for(static_cast<int64_t>(lines) * (n / radix));
    passes.push_back(p);
    ns *= radix;
  }
  return passes;
}

// The stages of a tile pass of len points: the powers of two regrouped into
// radices of 16 (then one 8, 4 or 2), since a stage costs the same trip
// through memory whatever its radix; 3, 5 and 7 as they are.
std::vector<int> tile_stages(int len) {
  int log2 = 0;
  std::vector<int> stages;
  for (int r : factor(len)) {
    if (r == 4) log2 += 2;
    else if (r == 2) log2 += 1;
    else stages.push_back(r);
  }
  std::vector<int> twos;
  for (; log2 >= 4; log2 -= 4) twos.push_back(16);
  if (log2 > 0) twos.push_back(1 << log2);
  stages.insert(stages.begin(), twos.begin(), twos.end());
  return stages;
}

// The tile pass of len points after passes of ns0 and before passes of rest
// (ns0 len rest = n), or false when it does not fit.
bool tile_pass(const AxisShape& axis, int ns0, int len, bool fp32, const PassLimits& limits,
               int copies, Pass& pass) {
  const int rest = axis.n / (ns0 * len);
  const int elem = fp32 ? 8 : 16;
  const int capacity =
      static_cast<int>(limits.shared_bytes / static_cast<uint32_t>(elem * copies));
  if (len > capacity) return false;
  const std::vector<int> stages = tile_stages(len);
  if (stages.size() > VG_TILE_MAX_STAGES) return false;

  // The sub-line's indices: its line, its residue of the passes before and
  // its block of the passes after; index 0 is the one whose neighbours are
  // nearest in the input.
  const int es = axis.elem_stride;
  SubLines sub{{axis.lines, ns0, rest},
               {axis.line_stride, es, ns0 * es},
               {axis.line_stride, es, ns0 * len * es},
               {0, rest, 0}};
  int fast = 0;
  for (int i = 1; i < 3; ++i)
    if (sub.count[i] > 1 && (sub.count[fast] == 1 || sub.in[i] < sub.in[fast])) fast = i;
  for (int* index : {sub.count, sub.in, sub.out, sub.tw}) std::swap(index[0], index[fast]);
  sub.in_step = ns0 * rest * es;
  sub.out_step = ns0 * es;
  sub.n_over_len = ns0 * rest;

  const int most = capacity / len;
  int tile;
  if (sub.in_step == 1) {
    // Contiguous lines: as many per tile as leave every compute unit a tile.
    tile = pow2_divisor(sub.count[0], std::min(most, std::max(1, sub.count[0] / kMinTiles)));
  } else {
    const bool cpu = limits.cpu_device;
    const int wanted = (cpu ? kCpuAdjacentBytes : kGpuAdjacentBytes) / elem;
    const int least = std::max(1, (cpu ? kCpuMinAdjacentBytes : kGpuMinAdjacentBytes) / elem);
    tile = pow2_divisor(sub.count[0], std::min(most, wanted));
    // Narrower than the axis allows wastes most of every transaction: split
    // the axis further instead.
    if (tile < std::min(least, pow2_divisor(sub.count[0], least))) return false;
    // A pass of one stage keeps nothing in workgroup memory: its tile is as
    // wide as a full workgroup of butterflies, one sub-line each.
    if (stages.size() == 1)
      tile = pow2_divisor(sub.count[0], std::max(tile, cpu ? kTileThreadsCpu : kTileThreadsGpu));
  }

  const int min_radix = *std::min_element(stages.begin(), stages.end());
  const int widest = tile * (len / min_radix);  // butterflies of the tile's widest stage
  // Only a stage between two stages in workgroup memory of a pass with one
  // copy of its tile holds its butterflies in registers.
  const bool holds = copies == 1 && stages.size() > 2;
  int threads;
  if (limits.cpu_device) {
    const int per_row = kTileThreadsCpu * (holds ? VG_TILE_MAX_BUTTERFLIES : widest);
    threads = std::min(widest, kTileThreadsCpu * ((widest + per_row - 1) / per_row));
  } else {
    threads = std::min(widest, kTileThreadsGpu);
  }
  threads = std::max(2, std::min(threads, static_cast<int>(limits.invocations)));
  if (holds && (widest + threads - 1) / threads > VG_TILE_MAX_BUTTERFLIES) return false;

  const int64_t sub_lines = static_cast<int64_t>(axis.lines) * ns0 * rest;
  pass.lines = true;
  pass.radices = stages;
  pass.ns = ns0;
  pass.len = len;
  pass.tile = tile;
  pass.two_copies = copies == 2 && stages.size() > 1;
  pass.tiles = static_cast<int>(sub_lines / tile);
  pass.threads = threads;
  pass.groups = static_cast<unsigned>(std::min(pass.tiles, kMaxGroups));
  pass.sub = sub;
  return true;
}

// Divisors of v (v's prime factors are at most 7), ascending.
std::vector<int> divisors(int v) {
  std::vector<int> d{1};
  for (int prime : {2, 3, 5, 7}) {
    const size_t count = d.size();
    int power = 1;
    while (v % prime == 0) {
      v /= prime;
      power *= prime;
      for (size_t i = 0; i < count; ++i) d.push_back(d[i] * power);
    }
  }
  std::sort(d.begin(), d.end());
  return d;
}

size_t stage_count(const std::vector<Pass>& passes) {
  size_t stages = 0;
  for (const Pass& p : passes) stages += p.radices.size();
  return stages;
}

int narrowest_tile(const std::vector<Pass>& passes) {
  int tile = passes.front().tile;
  for (const Pass& p : passes) tile = std::min(tile, p.tile);
  return tile;
}

// Fewer passes, then fewer stages, then wider tiles.
bool better(const std::vector<Pass>& a, const std::vector<Pass>& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  if (stage_count(a) != stage_count(b)) return stage_count(a) < stage_count(b);
  return narrowest_tile(a) > narrowest_tile(b);
}

// The tile passes for what remains of the axis after passes of ns0, in at
// most `budget` passes, the best by `better`; empty when none fit.
std::vector<Pass> tile_passes(const AxisShape& axis, int ns0, int budget, bool fp32,
                              const PassLimits& limits, int copies) {
  const int remaining = axis.n / ns0;
  Pass whole;
  if (tile_pass(axis, ns0, remaining, fp32, limits, copies, whole)) return {whole};
  std::vector<Pass> best;
  if (budget <= 1) return best;
  for (int len : divisors(remaining)) {
    if (len == 1 || len == remaining) continue;
    Pass first;
    if (!tile_pass(axis, ns0, len, fp32, limits, copies, first)) continue;
    std::vector<Pass> later = tile_passes(axis, ns0 * len, budget - 1, fp32, limits, copies);
    if (later.empty()) continue;
    later.insert(later.begin(), first);
    if (best.empty() || better(later, best)) best = std::move(later);
  }
  return best;
}

}  // namespace

PassLimits pass_limits(const gx::Device& device) {
  const bool cpu = device.cpu_device && !g_as_gpu.load();
  return {device.max_shared_bytes, device.max_workgroup_threads, cpu};
}

void plan_as_gpu(bool on) { g_as_gpu.store(on); }

AxisShape row_axis(int nx, int ny) { return {nx, ny, nx, 1}; }
AxisShape column_axis(int nx, int ny) { return {ny, nx, 1, nx}; }

PassMode parse_pass_mode(const char* value) {
  if (!value) return PassMode::Auto;
  if (std::strcmp(value, "radix") == 0 || std::strcmp(value, "RADIX") == 0) return PassMode::Radix;
  if (std::strcmp(value, "tiles") == 0 || std::strcmp(value, "TILES") == 0) return PassMode::Tiles;
  return PassMode::Auto;
}

PassMode pass_mode() {
  if (g_mode.load() < 0) {
    // The first reader wins; a concurrent one read the same environment.
    int unread = -1;
    const int read = static_cast<int>(parse_pass_mode(std::getenv("VORN_GPU_FFT_PASSES")));
    g_mode.compare_exchange_strong(unread, read);
  }
  return static_cast<PassMode>(g_mode.load());
}

void set_pass_mode(PassMode mode) { g_mode.store(static_cast<int>(mode)); }

std::vector<Pass> plan_axis(const AxisShape& axis, bool fp32, const PassLimits& limits,
                            PassMode mode) {
  const std::vector<int> radices = factor(axis.n);
  if (radices.empty()) return {};
  if (mode == PassMode::Auto) {
    const int64_t elements = static_cast<int64_t>(axis.n) * axis.lines;
    mode = limits.cpu_device && elements < kCpuTileElements ? PassMode::Radix : PassMode::Tiles;
  }
  if (mode == PassMode::Tiles) {
    // Fewest passes first: a pass costs a trip through device memory. CPU
    // implementations keep registers held across a barrier in memory: there
    // a second copy of the tile, where it fits, is cheaper than holding a
    // stage's outputs until all have read. GPUs keep one copy for occupancy.
    for (int budget = 1; budget <= kMaxTilePasses; ++budget) {
      for (int copies = limits.cpu_device ? 2 : 1; copies >= 1; --copies) {
        std::vector<Pass> passes = tile_passes(axis, 1, budget, fp32, limits, copies);
        if (!passes.empty()) return passes;
      }
    }
  }
  return radix_passes(radices, axis.lines, axis.n);
}

TransformPasses plan_transform(int nx, int ny, bool fp32, const PassLimits& limits, PassMode mode) {
  TransformPasses t;
  if (nx >= 2) t.rows = plan_axis(row_axis(nx, ny), fp32, limits, mode);
  if (ny >= 2) t.columns = plan_axis(column_axis(nx, ny), fp32, limits, mode);
  return t;
}

uint64_t pass_bytes(const AxisShape& axis, bool fp32) {
  const uint64_t elem = fp32 ? 8 : 16;
  const uint64_t elements = static_cast<uint64_t>(axis.n) * static_cast<uint64_t>(axis.lines);
  return 2 * elements * elem + static_cast<uint64_t>(axis.n) * elem;
}

TransformTraffic fft2d_traffic(int nx, int ny, bool fp32, const PassLimits& limits, PassMode mode) {
  const TransformPasses passes = plan_transform(nx, ny, fp32, limits, mode);
  TransformTraffic traffic;
  traffic.dispatches = static_cast<int>(passes.rows.size() + passes.columns.size());
  traffic.pass_bytes = passes.rows.size() * pass_bytes(row_axis(nx, ny), fp32) +
                       passes.columns.size() * pass_bytes(column_axis(nx, ny), fp32);
  traffic.transfer_bytes =
      2ull * static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny) * (fp32 ? 8 : 16);
  return traffic;
}

}  // namespace vg
