// Every dispatch that touches what an earlier one wrote, or writes what an
// earlier one read, is ordered after it by a barrier between them, and every
// write the host reads through a mapping is made visible to the host in its
// own submission: on both pass paths and in both kinds of memory.
//
// What a dispatch reaches is taken from its push constants alone (every word
// that is an address inside a buffer), so the check holds whatever the passes
// are. Any buffer a kernel reaches counts as read and written, but for the
// tables the host fills for the kernels: the twiddles and the projection's
// weights and known values.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/state_view.h"
#include "fake_fixture.h"
#include "include/vorn_gpu_vulkan.h"

namespace {

constexpr uint32_t kComputeStage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
constexpr uint32_t kAllStages = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;

bool stages_cover(uint32_t stages, uint32_t wanted) {
  return (stages & kAllStages) || (stages & wanted) == wanted;
}

bool access_covers(uint32_t access, uint32_t wanted, uint32_t generic) {
  return (access & generic) || (access & wanted) == wanted;
}

std::vector<fakevk_dispatch> dispatches() {
  std::vector<fakevk_dispatch> out(static_cast<size_t>(fakevk_dispatch_count()));
  for (size_t i = 0; i < out.size(); ++i) fakevk_get_dispatch(static_cast<int>(i), &out[i]);
  return out;
}

std::vector<fakevk_barrier> barriers() {
  std::vector<fakevk_barrier> out(static_cast<size_t>(fakevk_barrier_count()));
  for (size_t i = 0; i < out.size(); ++i) fakevk_get_barrier(static_cast<int>(i), &out[i]);
  return out;
}

struct Access {
  int order;
  int submit;
  int dispatch;  // index among the run's dispatches, for the messages
  bool write;
};

// A barrier between two dispatches that orders the later's access after the
// earlier's and, where the earlier wrote, makes that write visible to it.
bool orders(const fakevk_barrier& b, const Access& earlier, const Access& later) {
  if (!stages_cover(b.src_stage, kComputeStage) || !stages_cover(b.dst_stage, kComputeStage))
    return false;
  if (!earlier.write) return true;
  const uint32_t wanted = later.write ? VK_ACCESS_SHADER_WRITE_BIT : VK_ACCESS_SHADER_READ_BIT;
  const uint32_t generic = later.write ? VK_ACCESS_MEMORY_WRITE_BIT : VK_ACCESS_MEMORY_READ_BIT;
  return access_covers(b.src_access, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_MEMORY_WRITE_BIT) &&
         access_covers(b.dst_access, wanted, generic);
}

// A barrier that makes a dispatch's writes visible to host reads.
bool shows_host(const fakevk_barrier& b) {
  return stages_cover(b.src_stage, kComputeStage) &&
         stages_cover(b.dst_stage, VK_PIPELINE_STAGE_HOST_BIT) &&
         access_covers(b.src_access, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_MEMORY_WRITE_BIT) &&
         access_covers(b.dst_access, VK_ACCESS_HOST_READ_BIT, VK_ACCESS_MEMORY_READ_BIT);
}

// Buffers the kernels only read: the host fills them. (The projection's
// weights and markers are made on the device, by the run's first dispatch.)
std::set<uint64_t> host_filled_tables() {
  const vg::Plan& plan = *vg::state_view::state().plan;
  std::set<uint64_t> out;
  for (const gx::Buffer* b : {&plan.tw_x, &plan.tw_y, &plan.buf_mask, &plan.buf_values})
    if (b->buffer) out.insert(reinterpret_cast<uintptr_t>(b->buffer));
  return out;
}

// The hazards of everything executed since the log was cleared, one line each.
std::vector<std::string> hazards() {
  const std::vector<fakevk_dispatch> ds = dispatches();
  const std::vector<fakevk_barrier> bs = barriers();
  const std::set<uint64_t> read_only = host_filled_tables();
  auto between = [&](int from, int to, auto&& accept) {
    return std::any_of(bs.begin(), bs.end(), [&](const fakevk_barrier& b) {
      return b.order > from && b.order < to && accept(b);
    });
  };
  struct History {
    bool written = false;
    Access last_write{};
    std::vector<Access> reads;  // since the last write
  };
  std::map<uint64_t, History> history;
  std::vector<std::string> out;
  auto hazard = [&](const Access& earlier, const Access& later, uint64_t buffer) {
    if (!between(earlier.order, later.order,
                 [&](const fakevk_barrier& b) { return orders(b, earlier, later); }))
      out.push_back("dispatch " + std::to_string(later.dispatch) + " " +
                    (later.write ? "writes" : "reads") + " buffer " + std::to_string(buffer) +
                    " that dispatch " + std::to_string(earlier.dispatch) + " " +
                    (earlier.write ? "wrote" : "read") + ", without a barrier between");
  };
  for (size_t i = 0; i < ds.size(); ++i) {
    const fakevk_dispatch& d = ds[i];
    std::set<uint64_t> reached;
    for (size_t k = 0; k < FAKEVK_MAX_PUSH / 8; ++k) {
      const uint64_t buffer = d.reaches[k];
      if (!buffer || !reached.insert(buffer).second) continue;
      const Access a{d.order, d.submit, static_cast<int>(i), read_only.count(buffer) == 0};
      History& h = history[buffer];
      if (h.written) hazard(h.last_write, a, buffer);
      if (a.write) {
        for (const Access& r : h.reads) hazard(r, a, buffer);
        h = {true, a, {}};
      } else {
        h.reads.push_back(a);
      }
      const bool mapped = (d.reaches_mapped >> k) & 1u;
      if (a.write && mapped &&
          !between(d.order, 1 << 30, [&](const fakevk_barrier& b) {
            return b.submit == d.submit && shows_host(b);
          }))
        out.push_back("dispatch " + std::to_string(i) + " writes mapped buffer " +
                      std::to_string(buffer) + ", not made visible to the host");
    }
  }
  return out;
}

enum class Memory { Staged, Direct };

const char* scenario_of(Memory m) {
  return m == Memory::Staged ? ""
                             : "device Unified GPU\n"
                               "memtype flags=device_local|host_visible|host_coherent heap=0\n"
                               "memtype flags=host_visible|host_coherent|host_cached heap=1\n";
}

struct HazardCase {
  const char* name;
  const char* passes;
  Memory memory;
  int nx, ny;
  int iters;  // 0: one forward transform; else a projection run of this many
  int precision;
  int min_dispatches;  // so that a run that records nothing cannot pass
};

const HazardCase kCases[] = {
    {"rows_and_columns_tiles", "tiles", Memory::Staged, 12, 10, 0, 0, 2},
    {"rows_and_columns_radix", "radix", Memory::Staged, 12, 10, 0, 0, 4},
    {"columns_only_direct_tiles", "tiles", Memory::Direct, 1, 8, 0, 0, 1},
    {"columns_only_direct_radix", "radix", Memory::Direct, 1, 8, 0, 0, 2},
    {"long_axis_radix_then_tiles", "tiles", Memory::Staged, 65536, 1, 0, 0, 2},
    {"single_precision_tiles", "tiles", Memory::Direct, 12, 10, 0, 1, 2},
    {"projection_tiles", "tiles", Memory::Staged, 12, 10, 20, 0, 42},
    // Columns in two passes: there and back no more, the rows still.
    {"projection_split_columns_tiles", "tiles", Memory::Staged, 8, 16384, 3, 0, 17},
    {"projection_radix", "radix", Memory::Staged, 12, 10, 20, 0, 200},
    {"projection_direct_tiles", "tiles", Memory::Direct, 12, 10, 20, 0, 42},
    {"projection_direct_radix", "radix", Memory::Direct, 12, 10, 20, 0, 200},
};

void PrintTo(const HazardCase& c, std::ostream* os) { *os << c.name; }

class BarrierHazards : public testing::TestWithParam<HazardCase> {};

TEST_P(BarrierHazards, EveryDependentDispatchIsOrdered) {
  const HazardCase& c = GetParam();
  for (const char* v : {"VORN_VULKAN_DEVICE", "VORN_VULKAN_VALIDATION", "VORN_GPU_PRECISION"})
    unsetenv(v);
  setenv("VORN_GPU_FFT_PASSES", c.passes, 1);
  fixture::script(scenario_of(c.memory));
  vg_set_precision(c.precision);
  const size_t n = static_cast<size_t>(c.nx) * c.ny;
  std::vector<double> z(2 * n, 0.5), window(n, 1.0), z0(2 * n, 2.0);
  std::vector<unsigned char> mask(n);
  for (size_t j = 0; j < n; j += 3) mask[j] = 1;
  // The plan and its tables first, so that only the measured call is logged.
  ASSERT_EQ(vg_fft2d(c.nx, c.ny, 0, z.data()), 0);
  fakevk_clear_events();
  const int code = c.iters == 0 ? vg_fft2d(c.nx, c.ny, 0, z.data())
                                : vg_fft_project(c.nx, c.ny, c.iters, 1, z.data(), window.data(),
                                                 z0.data(), mask.data());
  ASSERT_EQ(code, 0);
  ASSERT_GE(fakevk_dispatch_count(), c.min_dispatches);
  const std::vector<std::string> found = hazards();
  std::string text;
  for (size_t i = 0; i < found.size() && i < 10; ++i) text += found[i] + "\n";
  EXPECT_TRUE(found.empty()) << found.size() << " hazards, the first:\n" << text;
  EXPECT_EQ(fakevk_error_count(), 0) << fixture::event_line("error");
}

INSTANTIATE_TEST_SUITE_P(Runs, BarrierHazards, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
