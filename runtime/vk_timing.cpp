// Dispatch timing: a timestamp at the first dispatch of a recording and one
// after every dispatch, read back after the wait. Off unless a sink is set.
#include "runtime/vk_timing.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace gx {

namespace {

// Queries per pool; a recording with more dispatches takes further pools.
constexpr uint32_t kQueriesPerPool = 64;

std::mutex g_sink_mutex;
std::shared_ptr<const DispatchTimesSink> g_sink;
std::atomic<bool> g_sink_set{false};

std::mutex g_build_sink_mutex;
std::shared_ptr<const PipelineBuildSink> g_build_sink;

}  // namespace

void set_pipeline_build_sink(PipelineBuildSink sink) {
  std::shared_ptr<const PipelineBuildSink> next;
  if (sink) next = std::make_shared<const PipelineBuildSink>(std::move(sink));
  std::lock_guard<std::mutex> lock(g_build_sink_mutex);
  g_build_sink = std::move(next);
}

void report_pipeline_build(const PipelineBuildTime& build) {
  std::shared_ptr<const PipelineBuildSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_build_sink_mutex);
    sink = g_build_sink;
  }
  if (sink) (*sink)(build);
}

void set_dispatch_times_sink(DispatchTimesSink sink) {
  std::shared_ptr<const DispatchTimesSink> next;
  if (sink) next = std::make_shared<const DispatchTimesSink>(std::move(sink));
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(next);
  g_sink_set.store(g_sink != nullptr, std::memory_order_release);
}

std::shared_ptr<const DispatchTimesSink> dispatch_times_sink() {
  if (!g_sink_set.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  return g_sink;
}

DispatchTimer::DispatchTimer(Device& device) : device_(device) {
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(device.physical, &properties);
  uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(device.physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(device.physical, &count, families.data());
  // The queue family's valid bits decide, 0 meaning no timestamps: a device
  // with timestampComputeAndGraphics promises that they are not 0 on any
  // compute queue, and one without it may still have them on this family.
  const uint32_t bits =
      device.queue_family < count ? families[device.queue_family].timestampValidBits : 0;
  supported_ = bits > 0 && properties.limits.timestampPeriod > 0.0f;
  period_ns_ = properties.limits.timestampPeriod;
  mask_ = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
}

DispatchTimer::~DispatchTimer() {
  if (pools_.empty()) return;
  Device& d = device_;
  d.release([&d, pools = pools_] {
    for (VkQueryPool pool : pools) vkDestroyQueryPool(d.device, pool, nullptr);
  });
}

void DispatchTimer::begin(std::shared_ptr<const DispatchTimesSink> sink) {
  sink_ = std::move(sink);
  pools_reset_ = 0;
  timestamps_ = 0;
  kernels_.clear();
}

void DispatchTimer::write_timestamp(VkCommandBuffer cmd) {
  const size_t pool = timestamps_ / kQueriesPerPool;
  if (pool == pools_.size()) {
    VkQueryPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = kQueriesPerPool;
    VkQueryPool created = VK_NULL_HANDLE;
    const VkResult r = vkCreateQueryPool(device_.device, &info, nullptr, &created);
    if (r != VK_SUCCESS) throw_vk(r, "vkCreateQueryPool");
    pools_.push_back(created);
  }
  // A query is written once between resets; each pool is reset in the
  // recording just before its first timestamp.
  if (pool == pools_reset_) {
    vkCmdResetQueryPool(cmd, pools_[pool], 0, kQueriesPerPool);
    ++pools_reset_;
  }
  vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pools_[pool],
                      timestamps_ % kQueriesPerPool);
  ++timestamps_;
}

void DispatchTimer::before_dispatch(VkCommandBuffer cmd) {
  if (sink_ && supported_ && timestamps_ == 0) write_timestamp(cmd);
}

void DispatchTimer::after_dispatch(VkCommandBuffer cmd, int kernel) {
  if (!sink_) return;
  kernels_.push_back(kernel);
  if (supported_) write_timestamp(cmd);
}

void DispatchTimer::report(const char* label) {
  if (!sink_ || kernels_.empty()) return;
  std::vector<DispatchTime> times(kernels_.size());
  for (size_t i = 0; i < times.size(); ++i) times[i].kernel = kernels_[i];
  if (supported_) {
    std::vector<uint64_t> ticks(timestamps_);
    for (uint32_t first = 0; first < timestamps_; first += kQueriesPerPool) {
      const uint32_t n = std::min(kQueriesPerPool, timestamps_ - first);
      const VkResult r = vkGetQueryPoolResults(
          device_.device, pools_[first / kQueriesPerPool], 0, n, n * sizeof(uint64_t),
          ticks.data() + first, sizeof(uint64_t),
          VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
      if (r != VK_SUCCESS) throw_vk(r, "vkGetQueryPoolResults");
    }
    // Differences modulo the valid bits survive a counter that wraps.
    for (size_t i = 0; i < times.size(); ++i) {
      times[i].timed = true;
      times[i].ns = static_cast<double>((ticks[i + 1] - ticks[i]) & mask_) * period_ns_;
    }
  }
  (*sink_)(label, times);
}

}  // namespace gx
