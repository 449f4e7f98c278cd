// The device's pipeline cache: made from the file that keeps it between
// processes, written back as it changes, destroyed with the device. The
// driver calls run under pipeline_mutex; hashing and writing the file run on
// a copy with the lock released, so that other threads' pipelines never wait
// for the disk.
#include "runtime/vk_internal.h"

namespace gx {

namespace {

// A write waits at least this many times its own last duration after it.
constexpr int64_t kWriteSpacing = 10;

// A cache of the driver's own, made with initial data or empty; null when the
// driver makes none, which only costs the reuse. A lost device is a loss.
VkPipelineCache create_cache(VkDevice device, const std::vector<unsigned char>& data) {
  VkPipelineCacheCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
  info.initialDataSize = data.size();
  info.pInitialData = data.empty() ? nullptr : data.data();
  VkPipelineCache cache = VK_NULL_HANDLE;
  const VkResult r = vkCreatePipelineCache(device, &info, nullptr, &cache);
  if (r == VK_ERROR_DEVICE_LOST) throw_vk(r, "vkCreatePipelineCache");
  return r == VK_SUCCESS ? cache : VK_NULL_HANDLE;
}

// The driver's data, or its size alone without out; false when it gives
// neither (a lost device is a loss but at teardown).
bool cache_data(Device& d, size_t& bytes, void* out, bool teardown) {
  const VkResult r = vkGetPipelineCacheData(d.device, d.pipeline_cache.handle, &bytes, out);
  if (r == VK_ERROR_DEVICE_LOST && !teardown) throw_vk(r, "vkGetPipelineCacheData");
  return r == VK_SUCCESS;
}

// A copy of the driver's data to write, taken under pipeline_mutex; false when
// there is none: the driver gives none, no file is kept, or the cache outgrew
// its bound and starts again empty.
bool copy_driver_data(Device& d, std::vector<unsigned char>& data, bool teardown) {
  PipelineCache& c = d.pipeline_cache;
  size_t bytes = 0;
  if (!cache_data(d, bytes, nullptr, teardown)) return false;
  if (bytes > kMaxPipelineCacheBytes) {
    std::unique_lock<std::shared_mutex> replacing(d.pipeline_cache_use);
    vkDestroyPipelineCache(d.device, c.handle, nullptr);
    c.handle = VK_NULL_HANDLE;
    c.handle = create_cache(d.device, {});
    c.stored_bytes = 0;
    c.stored_hash = 0;
    return false;
  }
  if (c.file.empty()) return false;
  data.resize(bytes);
  if (!cache_data(d, bytes, data.data(), teardown)) return false;
  data.resize(bytes);
  return true;
}

// Ends a write that ran with the lock released, however it ends: what the file
// now holds, the spacing to the next write, and room for the next writer.
struct WriteInProgress {
  Device& d;
  const int64_t start;
  bool written = false;
  size_t bytes = 0;
  uint64_t hash = 0;

  ~WriteInProgress() {
    PipelineCache& c = d.pipeline_cache;
    std::lock_guard<std::mutex> lock(d.pipeline_mutex);
    if (written) {
      c.stored_bytes = bytes;
      c.stored_hash = hash;
    }
    const int64_t end = steady_now_ns();
    c.next_write_ns = end + kWriteSpacing * (end - start);
    c.writing = false;
  }
};

}  // namespace

void open_pipeline_cache(Device& d, const VkPhysicalDeviceProperties& properties) {
  PipelineCache& c = d.pipeline_cache;
  if (!c.file_read) {
    c.file_read = true;
    c.device = properties;
    const std::string& dir = pipeline_cache_directory();
    if (!dir.empty()) {
      c.file = pipeline_cache_path(dir, properties);
      c.file_data = read_pipeline_cache(c.file, properties);
    }
  }
  c.handle = create_cache(d.device, c.file_data);
  if (c.handle) {
    c.stored_bytes = c.file_data.size();
    c.stored_hash = cache_hash(c.file_data.data(), c.file_data.size());
  } else if (!c.file_data.empty()) {
    // Data the driver still refuses is written over at the next chance.
    c.handle = create_cache(d.device, {});
  }
  if (c.handle) std::vector<unsigned char>().swap(c.file_data);
}

void store_pipeline_cache(Device& d, bool teardown) {
  PipelineCache& c = d.pipeline_cache;
  const int64_t start = steady_now_ns();
  std::vector<unsigned char> data;
  size_t stored_bytes = 0;
  uint64_t stored_hash = 0;
  {
    std::lock_guard<std::mutex> lock(d.pipeline_mutex);
    if (!c.handle || !c.grown || c.writing || (!teardown && start < c.next_write_ns)) return;
    c.grown = false;
    if (!copy_driver_data(d, data, teardown)) return;
    c.writing = true;
    stored_bytes = c.stored_bytes;
    stored_hash = c.stored_hash;
  }
  WriteInProgress write{d, start};
  write.bytes = data.size();
  write.hash = cache_hash(data.data(), data.size());
  // Data of the same size may still differ: only the same bytes are not written again.
  if (write.bytes == stored_bytes && write.hash == stored_hash) return;
  write.written =
      driver_data_fits(c.device, data) && write_pipeline_cache(c.file, c.device, data);
}

void close_pipeline_cache(Device& d) {
  store_pipeline_cache(d, true);
  if (d.pipeline_cache.handle) vkDestroyPipelineCache(d.device, d.pipeline_cache.handle, nullptr);
  d.pipeline_cache.handle = VK_NULL_HANDLE;
}

}  // namespace gx
