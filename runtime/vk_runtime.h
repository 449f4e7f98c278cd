// Vulkan runtime layer of libvorn_gpu_vulkan: one device per process, buffers,
// pipelines and a synchronous command stream. Every failure throws gx::Error.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "vk_commands.h"

namespace gx {

// ---- errors ---------------------------------------------------------------

class Error : public std::runtime_error {
 public:
  Error(int32_t code, const std::string& message)
      : std::runtime_error(message), code(code) {}
  int32_t code;
};

// Symbolic name of a Vulkan 1.2 core result, "unknown VkResult" otherwise.
const char* result_name(VkResult result);

// Throws Error(3000 + |result|, "<what>: <name> (<result>)"), cut to 511 chars.
[[noreturn]] void throw_vk(VkResult result, const char* what);

// ---- function table -------------------------------------------------------

#define VG_DECLARE_COMMAND(group, name) extern PFN_##name name;
VG_VK_COMMANDS(VG_DECLARE_COMMAND)
#undef VG_DECLARE_COMMAND

// ---- kernel registry and precision ----------------------------------------

struct ShaderCode {
  const uint32_t* code;
  size_t size;  // bytes
  const char* name;
};

void register_shaders(const ShaderCode* fp64, const ShaderCode* fp32, int count,
                      const char* self_test_symbol);
void set_requested_precision(int p);

struct Device;
// 0 = double, 1 = single; a request of 0 or more is returned unchanged.
int effective_precision(const Device& d);

// ---- device ---------------------------------------------------------------

// The driver's pipeline cache and the file that keeps it between processes.
struct PipelineCache {
  VkPipelineCache handle = VK_NULL_HANDLE;  // null when the driver made none
  bool file_read = false;                   // the file is read once per device
  std::string file;                         // empty when nothing is kept on disk
  VkPhysicalDeviceProperties device{};      // what the cached data belongs to
  std::vector<unsigned char> file_data;     // what the file held, until a cache is made
  size_t stored_bytes = 0;                  // data last read or written: its size
  uint64_t stored_hash = 0;                 // and its hash
  bool grown = false;                       // pipelines created since
  bool writing = false;                     // a write runs with pipeline_mutex released
  int64_t next_write_ns = 0;                // writes are spaced by their cost
};

struct Buffer;

// Bindings of a generated kernel, all storage buffers in set 0: the pass's
// source, destination and twiddle table, and the projection loop's weights,
// known-sample markers and known values.
constexpr int kGeneratedBindings = 6;
using BoundBuffers = std::array<const Buffer*, kGeneratedBindings>;  // null: binding left unwritten

// A kept pipeline: an embedded kernel's by (kernel, fp32, spec0, spec1) packed
// into 64 bits, a generated kernel's by its caller's text.
using PipelineKey = std::variant<uint64_t, std::string>;

struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkPhysicalDeviceMemoryProperties memory_properties{};
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout generated_set_layout = VK_NULL_HANDLE;  // made with the device
  VkPipelineLayout generated_layout = VK_NULL_HANDLE;           // that set and one pushed word
  uint64_t max_storage_range = 0;  // VkPhysicalDeviceLimits::maxStorageBufferRange
  std::string name;
  double memory_gb = 0.0;
  bool has_fp64 = false;
  bool has_memory_budget = false;
  uint32_t max_shared_bytes = 0;         // workgroup memory of one workgroup
  uint32_t max_workgroup_threads = 0;    // invocations of a one-dimensional workgroup
  bool cpu_device = false;               // a CPU implementation (lavapipe, SwiftShader)
  std::mutex queue_mutex;
  std::mutex pipeline_mutex;
  // The pipelines kept for reuse, at most kMaxPipelines; the least recently
  // requested goes first. Guarded by pipeline_mutex, as is all that follows.
  static constexpr size_t kMaxPipelines = 64;
  std::map<PipelineKey, VkPipeline> pipelines;
  std::map<PipelineKey, uint64_t> pipeline_use;  // key -> tick of its last request
  uint64_t pipeline_tick = 0;
  // A recording open since epoch e may use any pipeline kept then, so one
  // evicted at epoch e lives on until every recording opened by then is over.
  uint64_t recording_epoch = 0;
  std::multiset<uint64_t> open_recordings;
  std::vector<std::pair<uint64_t, VkPipeline>> evicted;
  PipelineCache pipeline_cache;
  // Generated pipelines are created outside pipeline_mutex, through the cache:
  // they hold this shared, and whoever replaces pipeline_cache.handle holds it
  // exclusively (after pipeline_mutex).
  std::shared_mutex pipeline_cache_use;
  // A submission whose wait failed may still be running; guarded by queue_mutex.
  bool work_pending = false;
  // Releases of objects that pending work may still use, run once nothing can
  // run any more (the queue drained, the device lost or torn down); guarded
  // by queue_mutex.
  std::vector<std::function<void()>> deferred;

  // Compute pipeline of a registered kernel, kept for reuse; created through
  // the pipeline cache on first request.
  VkPipeline pipeline(int kernel, bool fp32, unsigned spec0, unsigned spec1);
  // Throws the FP64 error (-54) for a double-precision kernel on a device
  // without 64-bit float shaders.
  void require_precision(bool fp32) const;
  // Pipeline of a generated kernel (generated_layout, no specialisation), kept
  // with the embedded kernels' pipelines under the same bound, LRU, and the
  // same deferred destruction. On a miss make_spirv() runs and the module and
  // pipeline are created outside pipeline_mutex, so that other threads' hits
  // are not blocked by a compile; when two threads miss the same key at once
  // one pipeline is kept and the other destroyed. `name` labels errors
  // ("Create pipeline <name>"). Exceptions of make_spirv propagate unchanged.
  // Like every kept pipeline, the handle may be evicted by later requests:
  // ask for it while the recording that binds it is open.
  VkPipeline generated_pipeline(const std::string& key,
                                const std::function<std::vector<uint32_t>()>& make_spirv,
                                const std::string& name);
  // A command buffer starts or ends recording (ends: submitted and waited for,
  // or abandoned); evicted pipelines that no open recording may use are freed.
  uint64_t open_recording();
  void close_recording(uint64_t epoch);
  // After a finished submission: writes the pipeline cache to its file when
  // pipelines joined it. Throws only for a lost device.
  void keep_pipeline_cache();

  // Makes the queue idle when a failed wait left work behind. VK_SUCCESS when
  // nothing was pending or the drain worked; VK_ERROR_DEVICE_LOST when the
  // drain found the device lost (which runs nothing either); otherwise the
  // failing vkQueueWaitIdle result, and the work stays pending.
  VkResult settle();
  // Runs free_objects now, or, while pending work that cannot be drained may
  // still use what it frees, once the queue has drained.
  void release(std::function<void()> free_objects);
  // Runs the deferred releases; when nothing can run any more. queue_mutex held.
  void run_deferred();

 private:
  VkResult settle_locked();
};

// The process-wide device, created on first use under a lock; throws on failure
// and tries again on the next call.
Device& device();

// Code of a failed Vulkan call that lost the device, as throw_vk makes it.
constexpr int32_t kDeviceLostCode = 3000 - VK_ERROR_DEVICE_LOST;

// Destroys the process-wide device (pipelines, layouts, device, instance) so that
// the next device() creates a new one, as after a failed creation. For a device
// that is lost for good; its users release what they made on it first.
void drop_device();

// Runs f(device) under the device lock, creating the device first if needed,
// so that what f reads is never torn down by a concurrent drop_device().
int with_device(int (*f)(const Device&));

// Largest device-local heap in MiB; free_mib is -1 without VK_EXT_memory_budget.
void memory_info(Device& d, double& free_mib, double& total_mib);

// ---- buffers --------------------------------------------------------------

enum class MemKind { DeviceLocal = 0, Upload = 1, Readback = 2 };

// Plain record, released explicitly with destroy_buffer.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint64_t size = 0;
  VkDeviceAddress address = 0;
  void* mapped = nullptr;
};

Buffer create_buffer(Device& device, uint64_t size, MemKind kind, const char* label);
// Releases the buffer and empties the record. Should work that may still use it
// be pending on a queue that cannot be made idle, the device frees it once the
// queue drains: nothing is freed while the GPU may read or write it.
void destroy_buffer(Device& device, Buffer& buf);

// ---- dispatch timing (internal: benchmarks and their tests) ---------------

// The GPU time of one dispatch: from the timestamp written after the work
// before it (the previous dispatch, or the batch's opening) to the one written
// after it, so barriers, fills and copies between dispatches count towards
// the next one.
struct DispatchTime {
  int kernel = 0;
  bool timed = false;  // false where the queue writes no timestamps
  double ns = 0.0;
};

// Receives the times of each submission that ran dispatches, in recorded
// order, with the submission's label; called on the submitting thread.
using DispatchTimesSink =
    std::function<void(const char* label, const std::vector<DispatchTime>& times)>;

// While a sink is set, every stream writes timestamps around its dispatches
// and hands each submission's times to the sink once its wait succeeded. An
// empty sink (the default) turns timing off: no query pool, no timestamp.
// Takes effect at a stream's next recording.
void set_dispatch_times_sink(DispatchTimesSink sink);

// How long one pipeline took to build on the host: its SPIR-V made (written
// and compiled; 0 for an embedded kernel) and vkCreateComputePipelines. A
// driver that compiles at the first dispatch (lavapipe) shows that in the
// dispatch's time instead.
struct PipelineBuildTime {
  std::string name;
  double make_ms = 0.0;
  double create_ms = 0.0;
};
using PipelineBuildSink = std::function<void(const PipelineBuildTime& build)>;
// While a sink is set, every pipeline built hands it its times, on the
// building thread; an empty sink (the default) turns this off.
void set_pipeline_build_sink(PipelineBuildSink sink);

class DispatchTimer;
class DescriptorSets;

// ---- command stream -------------------------------------------------------

constexpr size_t kStagingChunk = 16u << 20;

class Stream {
 public:
  Stream(Device& device, bool fp32);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  VkCommandBuffer begin();
  void barrier();
  void dispatch_raw(int kernel, const void* push, unsigned push_size, unsigned groups_x,
                    unsigned groups_y, unsigned spec0, unsigned spec1);
  // Records one dispatch of a generated pipeline with binding i bound to the
  // whole of *buffers[i]. Descriptor sets come from the stream's own pools,
  // reset when the next recording begins (after the previous submission was
  // waited for); a pool that runs out is followed by a bigger one. `kernel`
  // labels the dispatch for timing (DispatchTime::kernel). `word` is the
  // dispatch's one push constant (4 bytes at offset 0).
  void dispatch_bound(VkPipeline pipeline, const BoundBuffers& buffers, unsigned groups_x,
                      unsigned groups_y, int kernel, uint32_t word = 0);
  void fill_zero(const Buffer& buf);
  void copy(const Buffer& src, uint64_t src_offset, const Buffer& dst, uint64_t dst_offset,
            uint64_t bytes);
  void submit_and_wait(const char* label);
  void ensure_staging(size_t bytes, MemKind kind, Buffer& staging, const char* label);
  // Host memory to and from a buffer: straight through its mapping where it
  // has one (work memory that is host-visible too), else through staging.
  void upload(const Buffer& dst, const void* src, size_t bytes, const char* label);
  void download(void* dst, const Buffer& src, size_t bytes, const char* label);
  // The mapping of a buffer, ready for the host to write (upload) or read the
  // first bytes of it now: the size checked, what a failed wait left drained.
  // Null for a buffer without one, which then takes upload or download.
  void* host_view(const Buffer& buffer, size_t bytes, bool upload, const char* label);
  // Drains work that a failed wait left running; throws when it cannot.
  void require_idle();

  Device* device;
  bool fp32;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  Buffer staging_up;
  Buffer staging_down;
  // The pools of dispatch_bound's descriptor sets; empty until its first dispatch.
  std::vector<VkDescriptorPool> descriptor_pools() const;

 private:
  enum class Direction { Upload, Download };
  // One staging chunk per submission between buffer and host memory;
  // host_copy fills the staging buffer before each upload chunk's copy, or
  // empties it after each download chunk's.
  void transfer(Direction direction, const Buffer& buffer, size_t bytes, const char* label,
                const std::function<void(size_t offset, size_t n)>& host_copy);
  void begin_recording();

  // Made at the first recording with a sink set; null while timing never was on.
  std::unique_ptr<DispatchTimer> timer_;
  // Made at the first dispatch_bound.
  std::unique_ptr<DescriptorSets> sets_;

  void end_recording();
  uint64_t recording_ = 0;  // epoch of the open recording; 0 when none
};

}  // namespace gx
