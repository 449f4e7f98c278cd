// Pass planning: how many trips through device memory an axis takes.
#include "engine/passes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "runtime/vk_runtime.h"

namespace vg {

namespace {

// Adjacent lines of a strided tile fill at least one 32-byte memory
// transaction of a row, and a 64-byte cache line where the tile has room.
constexpr int kAdjacentBytes = 32;
constexpr int kPreferredAdjacentBytes = 64;
// Tiles of contiguous lines stop growing once the dispatch would have fewer
// workgroups than this: every compute unit should get some.
constexpr int kMinTiles = 64;
// Invocations of a tile pass: each takes a share of every stage's butterflies.
// On GPUs two waves of 32; on CPU implementations one row of their SIMD lanes
// (8 on llvmpipe), where every further row is another stack switched at every
// barrier: 8 run a tile pass there in about half the time of 64.
constexpr int kTileThreadsGpu = 64;
constexpr int kTileThreadsCpu = 8;
// A tile pass needs this many workgroups at most; the kernel loops over the rest.
constexpr int kMaxGroups = 65535;
// On a CPU implementation a tile pipeline takes about a second to build, once
// per pass shape and process, and saves 25-50 % of a call; below this many
// elements a call is too short to earn that back soon, and the one radix
// pipeline serves every shape.
constexpr int64_t kCpuTileElements = int64_t(1) << 18;
// Stages the tile kernel's shape constant can describe.
constexpr size_t kMaxTileStages = 6;

int product(const std::vector<int>& v, size_t from, size_t to) {
  int p = 1;
  for (size_t i = from; i < to; ++i) p *= v[i];
  return p;
}

// Largest power of two that divides v, at most cap.
int pow2_divisor(int v, int cap) {
  int d = 1;
  while (d * 2 <= cap && v % (d * 2) == 0) d *= 2;
  return d;
}

std::vector<Pass> radix_passes(const std::vector<int>& radices, size_t count, int lines, int n) {
  std::vector<Pass> passes;
  int ns = 1;
  for (size_t i = 0; i < count; ++i) {
    Pass p;
    p.radices = {radices[i]};
    p.ns = ns;
    p.len = n;
    p.groups = workgroups_for(static_cast<int64_t>(lines) * (n / radices[i]));
    passes.push_back(p);
    ns *= radices[i];
  }
  return passes;
}

// The stages of a tile pass for the radices from `first` on: the powers of two
// regrouped into radices of 16 (then one 8, 4 or 2), since a stage costs the
// same trip through memory whatever its radix; 3, 5 and 7 as they are.
std::vector<int> tile_stages(const std::vector<int>& radices, size_t first) {
  int log2 = 0;
  std::vector<int> stages;
  for (size_t i = first; i < radices.size(); ++i) {
    if (radices[i] == 4) log2 += 2;
    else if (radices[i] == 2) log2 += 1;
    else stages.push_back(radices[i]);
  }
  std::vector<int> twos;
  for (; log2 >= 4; log2 -= 4) twos.push_back(16);
  if (log2 > 0) twos.push_back(1 << log2);
  stages.insert(stages.begin(), twos.begin(), twos.end());
  return stages;
}

// The tile pass for the radices from `first` on, or false when it does not fit.
bool tile_pass(const AxisShape& axis, const std::vector<int>& radices, size_t first, bool fp32,
               const PassLimits& limits, Pass& pass) {
  const int ns0 = product(radices, 0, first);
  const int len = product(radices, first, radices.size());
  const int elem = fp32 ? 8 : 16;
  // The tile lives twice in workgroup memory: stages read one half, write the other.
  const int capacity = static_cast<int>(limits.shared_bytes / static_cast<uint32_t>(2 * elem));
  if (len > capacity) return false;
  const std::vector<int> stages = tile_stages(radices, first);
  if (stages.size() > kMaxTileStages) return false;
  const int min_radix = *std::min_element(stages.begin(), stages.end());
  const int per_line = len / min_radix;  // butterflies of a line in its widest stage

  const bool contiguous = ns0 * axis.elem_stride == 1;
  const bool residues_fastest = ns0 > 1 && axis.elem_stride < axis.line_stride;
  const int fast_count = residues_fastest ? ns0 : axis.lines;
  const int sub_lines = axis.lines * ns0;
  int most = capacity / len;
  if (contiguous) {
    most = std::min(most, std::max(1, sub_lines / kMinTiles));
  } else {
    // Strided lines are read across a tile; fewer than a row's worth of
    // neighbours wastes most of every transaction, so split the axis further.
    const int adjacent = pow2_divisor(fast_count, std::max(1, kAdjacentBytes / elem));
    if (most < adjacent) return false;
    most = std::min(most, std::max(1, kPreferredAdjacentBytes / elem));
  }
  const int tile = pow2_divisor(fast_count, most);
  pass.lines = true;
  pass.radices = stages;
  pass.ns = ns0;
  pass.len = len;
  pass.tile = tile;
  pass.tiles = sub_lines / tile;
  const int threads = limits.cpu_device ? kTileThreadsCpu : kTileThreadsGpu;
  pass.threads = std::min({tile * per_line, threads, static_cast<int>(limits.invocations)});
  pass.groups = static_cast<unsigned>(std::min(pass.tiles, kMaxGroups));
  return true;
}

}  // namespace

PassLimits pass_limits(const gx::Device& device) {
  return {device.max_shared_bytes, device.max_workgroup_threads, device.cpu_device};
}

AxisShape row_axis(int nx, int ny) { return {nx, ny, nx, 1}; }
AxisShape column_axis(int nx, int ny) { return {ny, nx, 1, nx}; }

PassMode pass_mode() {
  const char* env = std::getenv("VORN_GPU_FFT_PASSES");
  if (!env) return PassMode::Auto;
  if (std::strcmp(env, "radix") == 0 || std::strcmp(env, "RADIX") == 0) return PassMode::Radix;
  if (std::strcmp(env, "tiles") == 0 || std::strcmp(env, "TILES") == 0) return PassMode::Tiles;
  return PassMode::Auto;
}

std::vector<Pass> plan_axis(const AxisShape& axis, bool fp32, const PassLimits& limits,
                            PassMode mode) {
  const std::vector<int> radices = factor(axis.n);
  if (radices.empty()) return {};
  if (mode == PassMode::Auto) {
    const int64_t elements = static_cast<int64_t>(axis.n) * axis.lines;
    mode = limits.cpu_device && elements < kCpuTileElements ? PassMode::Radix : PassMode::Tiles;
  }
  if (mode == PassMode::Tiles) {
    // The leading radices go to per-radix passes until the rest fits a tile.
    for (size_t first = 0; first < radices.size(); ++first) {
      Pass pass;
      if (!tile_pass(axis, radices, first, fp32, limits, pass)) continue;
      std::vector<Pass> passes = radix_passes(radices, first, axis.lines, axis.n);
      passes.push_back(pass);
      return passes;
    }
  }
  return radix_passes(radices, radices.size(), axis.lines, axis.n);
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
