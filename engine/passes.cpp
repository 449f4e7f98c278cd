// Pass planning: how many trips through device memory an axis takes.
#include "engine/passes.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

#include "engine/engine.h"
#include "runtime/vk_runtime.h"

namespace vg {

namespace {

// What a generated pass costs, per device class, in nanoseconds: a fixed
// price per dispatch plus, per element of the axis, a trip through device
// memory and one through workgroup memory per stage. Strided tiles pay for
// their narrowness:
// - CPU implementations (lavapipe, measured): a dispatch costs about 0.3 ms
//   with 15 threads; lanes load one by one, so a narrow tile costs in
//   address work, not bytes (a 64-point column pass of 1024^2 took 4.0, 3.1,
//   2.5, 2.3 and 2.1 ms at 2, 4, 8, 16 and 32 columns: about 1 + 4.1 / C ns
//   an element), and every stage's exchange costs about half as much again.
//   Wide column tiles in two passes thus beat one pass of narrow ones.
// - GPUs (README's bytes model): a dispatch costs a few microseconds and an
//   element its bytes at some 400 GB/s, in whole 64-byte runs of neighbours;
//   workgroup memory is cheap. Fewer passes nearly always win.
// Both waste lanes in a workgroup of fewer invocations than one SIMD row of
// theirs (8 on llvmpipe) or a few warps (64) make: the pass costs as if it
// had that many.
struct CostModel {
  double dispatch_ns;
  double element_ns;  // device-memory trip of one element, contiguous
  double narrow_ns;   // a strided tile's extra per element, times 1 / C
  double stage_ns;    // per element and stage in workgroup memory
  bool bytes_bound;   // element cost grows with bytes and with wasted bytes
  int full_threads;   // invocations below which a workgroup wastes lanes
};
constexpr CostModel kCpuCosts{300000.0, 1.0, 4.1, 0.5, false, 8};
constexpr CostModel kGpuCosts{5000.0, 2.0 / 400.0, 0.0, 0.004, true, 64};
constexpr int kGpuRunBytes = 64;

// Points an invocation holds at most: enough to hide latency, few enough to
// stay in registers.
constexpr int kPointsPerInvocation = 8;
constexpr int kMaxPointsPerInvocation = 16;
// Invocations of a generated pass at most.
constexpr int kMaxThreads = 512;
// Contiguous tiles grow until the workgroup has this many invocations.
constexpr int kMinThreads = 64;
// Workgroups of one grid row; beyond, the grid has rows.
constexpr int kMaxGroups = 65535;
// Passes an axis may be split into.
constexpr int kMaxGeneratedPasses = 3;

std::atomic<int> g_mode{-1};  // PassMode, -1 until read
std::atomic<bool> g_as_gpu{false};
std::atomic<uint64_t> g_storage_cap{0};

// Every element of every image of the axis.
uint64_t axis_elements(const AxisShape& axis) {
  return static_cast<uint64_t>(axis.n) * static_cast<uint64_t>(axis.lines) *
         static_cast<uint64_t>(axis.images);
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

// The stages of a pass of len points: powers of two in radix-8 butterflies
// (a sixteenth's remainder as 4 x 4, an eighth's as 4 or 2), except that 16
// points take one radix-16 stage where that is all; 3, 5 and 7 as they are.
std::vector<int> pass_stages(int len) {
  int log2 = 0;
  std::vector<int> odd;
  for (int r : factor(len)) {
    if (r == 4) log2 += 2;
    else if (r == 2) log2 += 1;
    else odd.push_back(r);
  }
  std::vector<int> stages;
  if (log2 == 4 && odd.empty()) return {16};
  for (; log2 >= 3 && log2 != 4; log2 -= 3) stages.push_back(8);
  if (log2 == 4) stages.insert(stages.end(), {4, 4});
  else if (log2 == 2) stages.push_back(4);
  else if (log2 == 1) stages.push_back(2);
  stages.insert(stages.end(), odd.begin(), odd.end());
  return stages;
}

// The sub-lines of a pass of len points after passes of ns0: their indices
// (line, residue of the passes before, block of the passes after), index 0
// the one whose neighbours are nearest in the input.
SubLines sub_lines(const AxisShape& axis, int ns0, int len) {
  const int rest = axis.n / (ns0 * len);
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
  sub.images = axis.images;
  sub.image_stride = axis.image_stride;
  return sub;
}

// Invocations for a tile of `points` points whose widest stage has `widest`
// butterflies: about kPointsPerInvocation points each, in whole rows of 8.
int pass_threads(int points, int widest, const PassLimits& limits) {
  int threads = (points + kPointsPerInvocation - 1) / kPointsPerInvocation;
  threads = std::min(widest, (threads + 7) / 8 * 8);
  return std::max(1, std::min({threads, kMaxThreads, static_cast<int>(limits.invocations)}));
}

double pass_cost(const Pass& p, const AxisShape& axis, bool fp32, const PassLimits& limits) {
  const CostModel& m = limits.cpu_device ? kCpuCosts : kGpuCosts;
  const double elements = static_cast<double>(axis_elements(axis));
  const bool contiguous = p.sub.in_step == 1;
  double element = m.element_ns;
  if (m.bytes_bound) {
    const int elem = fp32 ? 8 : 16;
    element *= elem;
    if (!contiguous) element *= std::max(1.0, static_cast<double>(kGpuRunBytes) / (p.tile * elem));
  } else if (!contiguous) {
    element += m.narrow_ns / p.tile;
  }
  const double lanes = std::max(1.0, static_cast<double>(m.full_threads) / p.threads);
  return m.dispatch_ns +
         elements * lanes * (element + m.stage_ns * static_cast<double>(p.radices.size()));
}

// The generated pass of len points (in these stages) after passes of ns0
// with tiles of `tile` of these sub-lines, or false where it does not fit
// the device. A pass of one stage holds no tile in workgroup memory unless
// holds_tile says it must (a round trip).
bool generated_pass(const std::vector<int>& stages, const SubLines& sub, int ns0, int len,
                    int tile, bool fp32, const PassLimits& limits, bool holds_tile, Pass& pass) {
  const int elem = fp32 ? 8 : 16;
  if (sub.count[0] % tile != 0) return false;
  const int64_t points = static_cast<int64_t>(tile) * len;
  if ((holds_tile || stages.size() > 1) && points * elem > limits.shared_bytes) return false;
  if (points > static_cast<int64_t>(kMaxThreads) * kMaxPointsPerInvocation) return false;
  const int min_radix = *std::min_element(stages.begin(), stages.end());
  const int threads = pass_threads(static_cast<int>(points), static_cast<int>(points / min_radix), limits);
  if (points > static_cast<int64_t>(threads) * kMaxPointsPerInvocation) return false;
  const int64_t all =
      static_cast<int64_t>(sub.count[0]) * sub.count[1] * sub.count[2] * sub.images;
  pass = Pass{};
  pass.generated = true;
  pass.radices = stages;
  pass.ns = ns0;
  pass.len = len;
  pass.tile = tile;
  pass.tiles = static_cast<int>(all / tile);
  pass.threads = threads;
  pass.groups = static_cast<unsigned>(std::min(pass.tiles, kMaxGroups));
  pass.groups_y = static_cast<unsigned>((pass.tiles + kMaxGroups - 1) / kMaxGroups);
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

// The cheapest generated pass of len points after passes of ns0: contiguous
// sub-lines take the narrowest tile that gives a workgroup kMinThreads
// invocations, strided ones the width that costs least (the wider of equals).
bool best_pass(const AxisShape& axis, int ns0, int len, bool fp32, const PassLimits& limits,
               Pass& best, double& best_cost, bool holds_tile = false) {
  // Beyond 16 points a pass has several stages and holds its sub-line in
  // workgroup memory.
  if (len > 16 && static_cast<int64_t>(len) * (fp32 ? 8 : 16) > limits.shared_bytes) return false;
  const std::vector<int> stages = pass_stages(len);
  const SubLines sub = sub_lines(axis, ns0, len);
  bool found = false;
  for (int tile : divisors(sub.count[0])) {
    // Tiles of several sub-lines stop at a workgroup of kPointsPerInvocation
    // points each: more points are more code to build for little gain.
    if (tile > 1 && tile * len > kMaxThreads * kPointsPerInvocation) break;
    Pass p;
    if (!generated_pass(stages, sub, ns0, len, tile, fp32, limits, holds_tile, p)) continue;
    const double cost = pass_cost(p, axis, fp32, limits);
    if (p.sub.in_step == 1) {
      best = p;
      best_cost = cost;
      found = true;
      if (p.threads >= kMinThreads) break;
      continue;
    }
    if (!found || cost <= best_cost) {
      best = p;
      best_cost = cost;
      found = true;
    }
  }
  return found;
}

// The cheapest splits of what remains of an axis after passes of ns0 into
// at most `budget` generated passes, each worked out once per search.
class SplitSearch {
 public:
  SplitSearch(const AxisShape& axis, bool fp32, const PassLimits& limits)
      : axis_(axis), fp32_(fp32), limits_(limits) {}

  // Empty when none fits; cost is then left alone.
  std::vector<Pass> cheapest(int ns0, int budget, double& cost) {
    const auto key = std::make_pair(ns0, budget);
    if (const auto hit = splits_.find(key); hit != splits_.end()) {
      cost = hit->second.second;
      return hit->second.first;
    }
    const int remaining = axis_.n / ns0;
    std::vector<Pass> best;
    double best_cost = 0;
    // (best_pass's bound, checked before it for the divisors beyond.)
    const int64_t longest = limits_.shared_bytes / (fp32_ ? 8 : 16);
    for (int len : divisors(remaining)) {
      if (len > 16 && len > longest) break;
      if (len == 1 || (len < remaining && budget <= 1)) continue;
      const auto& [fits, first, first_cost] = pass_of(ns0, len);
      if (!fits) continue;
      double total = first_cost;
      std::vector<Pass> passes{first};
      if (len < remaining) {
        double later_cost = 0;
        const std::vector<Pass> later = cheapest(ns0 * len, budget - 1, later_cost);
        if (later.empty()) continue;
        passes.insert(passes.end(), later.begin(), later.end());
        total += later_cost;
      }
      if (best.empty() || total < best_cost) {
        best = std::move(passes);
        best_cost = total;
      }
    }
    splits_[key] = {best, best_cost};
    if (!best.empty()) cost = best_cost;
    return best;
  }

 private:
  // best_pass of len points after ns0, once.
  const std::tuple<bool, Pass, double>& pass_of(int ns0, int len) {
    const auto key = std::make_pair(ns0, len);
    auto hit = passes_.find(key);
    if (hit == passes_.end()) {
      std::tuple<bool, Pass, double> found{false, Pass{}, 0.0};
      std::get<0>(found) =
          best_pass(axis_, ns0, len, fp32_, limits_, std::get<1>(found), std::get<2>(found));
      hit = passes_.emplace(key, std::move(found)).first;
    }
    return hit->second;
  }

  const AxisShape& axis_;
  bool fp32_;
  const PassLimits& limits_;
  std::map<std::pair<int, int>, std::pair<std::vector<Pass>, double>> splits_;
  std::map<std::pair<int, int>, std::tuple<bool, Pass, double>> passes_;
};

}  // namespace

PassLimits pass_limits(const gx::Device& device) {
  const bool cpu = device.cpu_device && !g_as_gpu.load();
  const uint64_t cap = g_storage_cap.load();
  const uint64_t range = cap != 0 ? std::min(cap, device.max_storage_range) : device.max_storage_range;
  return {device.max_shared_bytes, device.max_workgroup_threads, cpu, range};
}

void plan_as_gpu(bool on) { g_as_gpu.store(on); }

void cap_storage_range(uint64_t bytes) { g_storage_cap.store(bytes); }

AxisShape row_axis(int nx, int ny, int images) { return {nx, ny * images, nx, 1}; }

AxisShape column_axis(int nx, int ny, int images) {
  if (images > 1 && nx == 1) return {ny, images, ny, 1};
  if (images > 1) return {ny, nx, 1, nx, images, nx * ny};
  return {ny, nx, 1, nx};
}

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
  // Generated passes bind the arrays as storage buffers; arrays beyond the
  // device's largest binding go through the radix passes' buffer addresses.
  const uint64_t bytes = axis_elements(axis) * (fp32 ? 8u : 16u);
  if (mode != PassMode::Radix && bytes <= limits.storage_range) {
    double cost = 0;
    std::vector<Pass> passes = SplitSearch(axis, fp32, limits).cheapest(1, kMaxGeneratedPasses, cost);
    if (!passes.empty()) return passes;
  }
  return radix_passes(radices, axis.lines, axis.n);
}

bool round_trip_pass(const AxisShape& axis, bool fp32, const PassLimits& limits,
                     const std::vector<Pass>& planned, Pass& trip) {
  if (planned.empty() || !planned.front().generated) return false;
  // A round trip keeps its tile in workgroup memory between its halves.
  const Pass& only = planned.front();
  const int64_t tile_bytes = static_cast<int64_t>(only.tile) * only.len * (fp32 ? 8 : 16);
  if (planned.size() == 1 && tile_bytes <= limits.shared_bytes) {
    trip = only;
    return true;
  }
  // One pass there and back beats the planned passes twice wherever it fits,
  // narrow tiles and all: it reads and writes the array once instead of four
  // times or more (measured on lavapipe: 2048^2 FP64, one-column tiles, an
  // iteration 0.72 of VkFFT's pair against 1.05 on the planned passes).
  double unused = 0;
  return best_pass(axis, 1, axis.n, fp32, limits, trip, unused, true);
}

TransformPasses plan_transform(int nx, int ny, bool fp32, const PassLimits& limits, PassMode mode,
                               int images) {
  TransformPasses t;
  if (nx >= 2) t.rows = plan_axis(row_axis(nx, ny, images), fp32, limits, mode);
  if (ny >= 2) t.columns = plan_axis(column_axis(nx, ny, images), fp32, limits, mode);
  return t;
}

TransformPasses plan_real_transform(int nx, int ny, bool fp32, const PassLimits& limits,
                                    PassMode mode, int images, int pitch) {
  TransformPasses t;
  const int half = nx / 2;
  if (half >= 2) t.rows = plan_axis(row_axis(half, ny, images), fp32, limits, mode);
  if (ny >= 2)
    t.columns = plan_axis(column_axis(pitch > 0 ? pitch : half + 1, ny, images), fp32, limits, mode);
  return t;
}

int real_spectrum_pitch(int nx, int ny, bool fp32, const PassLimits& limits) {
  // The columns' tiles must divide the row: nx / 2 + 1 is often odd or
  // prime, its tiles one column wide (513 for nx = 1024).
  const int width = nx / 2 + 1;
  int best = width;
  double best_cost = 0;
  for (int multiple : {1, 2, 4, 8}) {
    const int pitch = (width + multiple - 1) / multiple * multiple;
    if ((pitch - width) * 16 > width) break;
    Pass trip;
    double cost = 0;
    if (!best_pass(column_axis(pitch, ny), 1, ny, fp32, limits, trip, cost, true)) continue;
    if (best_cost == 0 || cost < best_cost) {
      best = pitch;
      best_cost = cost;
    }
  }
  return best;
}

bool holds_whole_rows(const Pass& pass, int points) {
  return pass.generated && pass.ns == 1 && pass.len == points && pass.radices.size() > 1;
}

bool real_fold_fits(const TransformPasses& passes) {
  return !passes.rows.empty() && !passes.columns.empty() && passes.rows.front().generated &&
         passes.columns.front().generated;
}

uint64_t pass_bytes(const AxisShape& axis, bool fp32) {
  const uint64_t elem = fp32 ? 8 : 16;
  return 2 * axis_elements(axis) * elem + static_cast<uint64_t>(axis.n) * elem;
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
