// The command stream: one command buffer and fence, batches and staged transfers.
#include <algorithm>
#include <cstring>
#include <functional>

#include "runtime/host_threads.h"
#include "runtime/vk_descriptors.h"
#include "runtime/vk_runtime.h"
#include "runtime/vk_timing.h"

namespace gx {

namespace {

// Records batches of GPU work into one reusable command buffer and runs each to completion before
// returning. A batch starts with begin(), which opens with a full barrier; dispatches, fills and
// copies follow, with barrier() between those that depend on each other, and submit_and_wait()
// closes it and blocks on the fence. Uploads and downloads go straight through a buffer's mapping
// or run as small batches of their own through staging buffers. The Device methods here share the
// work_pending flag and the deferred list under queue_mutex, so that a failed wait delays reuse
// and destruction until the queue has drained.
struct BarrierSpec {
  VkPipelineStageFlags src_stages;
  VkPipelineStageFlags dst_stages;
  VkAccessFlags src_access;
  VkAccessFlags dst_access;
};

// Dispatches run in the compute stage, fills and copies in the transfer stage; a barrier naming
// both covers whatever a batch records.
constexpr VkPipelineStageFlags kComputeTransfer =
    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
constexpr VkAccessFlags kShaderTransferWrite =
    VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;

// First command of every batch: earlier work of any kind is finished and visible.
constexpr BarrierSpec kOpening = {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, kComputeTransfer,
                                  VK_ACCESS_MEMORY_WRITE_BIT,
                                  VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
// Between dependent dispatches, fills and copies.
constexpr BarrierSpec kBetween = {kComputeTransfer, kComputeTransfer, kShaderTransferWrite,
                                  VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                                      VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT};
// Last command: results are visible to host reads of mapped memory.
constexpr BarrierSpec kClosing = {kComputeTransfer, VK_PIPELINE_STAGE_HOST_BIT,
                                  kShaderTransferWrite, VK_ACCESS_HOST_READ_BIT};

// One global memory barrier with no buffer list, so it orders accesses to every buffer and callers
// need not say which ones they touched.
void record_barrier(VkCommandBuffer cmd, const BarrierSpec& b) {
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = b.src_access;
  barrier.dstAccessMask = b.dst_access;
  vkCmdPipelineBarrier(cmd, b.src_stages, b.dst_stages, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

}  // namespace

Stream::Stream(Device& device, bool fp32) : device(&device), fp32(fp32) {
  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = device.queue_family;
  VkResult r = vkCreateCommandPool(device.device, &pool_info, nullptr, &pool);
  if (r != VK_SUCCESS) throw_vk(r, "vkCreateCommandPool");

  VkCommandBufferAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  alloc.commandPool = pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  r = vkAllocateCommandBuffers(device.device, &alloc, &cmd);
  if (r == VK_SUCCESS) {
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    r = vkCreateFence(device.device, &fence_info, nullptr, &fence);
  }
  // A constructor that throws gets no destructor call, so the pool is destroyed here, and the
  // command buffer is freed with it. The fence is created last and needs no clean-up on this path.
  if (r != VK_SUCCESS) {
    vkDestroyCommandPool(device.device, pool, nullptr);
    pool = VK_NULL_HANDLE;
    throw_vk(r, "Create command stream");
  }
}

VkResult Device::settle() {
  std::lock_guard<std::mutex> lock(queue_mutex);
  return settle_locked();
}

// The caller holds queue_mutex, which vkQueueWaitIdle needs as much as a submission does, so other
// threads cannot submit during the drain.
VkResult Device::settle_locked() {
  if (!work_pending) return VK_SUCCESS;
  const VkResult r = vkQueueWaitIdle(queue);
  // Any other failure leaves the flag and the deferred list as they are, so a later call tries the
  // drain again. A lost device runs nothing more and counts as drained.
  if (r != VK_SUCCESS && r != VK_ERROR_DEVICE_LOST) return r;
  work_pending = false;
  run_deferred();
  return r;
}

void Device::run_deferred() {
  for (const std::function<void()>& free_objects : deferred) free_objects();
  deferred.clear();
}

// free_objects runs with queue_mutex held, here or later from run_deferred(), so it must not call
// settle() or release() itself: the mutex is not recursive.
void Device::release(std::function<void()> free_objects) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  const VkResult r = settle_locked();
  if (r == VK_SUCCESS || r == VK_ERROR_DEVICE_LOST)
    free_objects();
  else
    deferred.push_back(std::move(free_objects));
}

Stream::~Stream() {
  end_recording();
  destroy_buffer(*device, staging_up);
  destroy_buffer(*device, staging_down);
  Device& d = *device;
  // The handles are captured by value because the release may be deferred until after this stream
  // is gone; only the Device has to outlive it.
  d.release([&d, fence = fence, pool = pool] {
    if (fence) vkDestroyFence(d.device, fence, nullptr);
    if (pool) vkDestroyCommandPool(d.device, pool, nullptr);
  });
}

void Stream::require_idle() {
  const VkResult r = device->settle();
  if (r != VK_SUCCESS) throw_vk(r, "vkQueueWaitIdle");
}

// The order matters: the queue must be idle before the descriptor pools and the command buffer are
// reset, since work left by a failed wait could still be using both.
void Stream::begin_recording() {
  end_recording();  // a recording left unsubmitted is dropped by the reset
  require_idle();
  if (sets_) sets_->reset();
  VkResult r = vkResetCommandBuffer(cmd, 0);
  if (r != VK_SUCCESS) throw_vk(r, "vkResetCommandBuffer");
  VkCommandBufferBeginInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  r = vkBeginCommandBuffer(cmd, &info);
  if (r != VK_SUCCESS) throw_vk(r, "vkBeginCommandBuffer");
  // Opened only once vkBeginCommandBuffer has succeeded, so a failure above leaves recording_ at 0
  // and no epoch to close.
  recording_ = device->open_recording();
  record_barrier(cmd, kOpening);
  std::shared_ptr<const DispatchTimesSink> sink = dispatch_times_sink();
  if (sink && !timer_) timer_ = std::make_unique<DispatchTimer>(*device);
  // An existing timer is called even when the sink is now null, which is how it learns that timing
  // was turned off.
  if (timer_) timer_->begin(std::move(sink));
}

// Harmless to call twice: the epoch is zeroed after closing, so the destructor, the next begin and
// the end of a submission can all call it.
void Stream::end_recording() {
  if (recording_) device->close_recording(recording_);
  recording_ = 0;
}

VkCommandBuffer Stream::begin() {
  begin_recording();
  return cmd;
}

void Stream::barrier() { record_barrier(cmd, kBetween); }

void Stream::dispatch_raw(int kernel, const void* push, unsigned push_size, unsigned groups_x,
                          unsigned groups_y, unsigned spec0, unsigned spec1) {
  // Requested while the recording is open, so that an eviction by another thread cannot destroy
  // the pipeline before this batch has finished.
  VkPipeline pipeline = device->pipeline(kernel, fp32, spec0, spec1);
  if (timer_) timer_->before_dispatch(cmd);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  vkCmdPushConstants(cmd, device->pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_size, push);
  vkCmdDispatch(cmd, groups_x, groups_y, 1);
  if (timer_) timer_->after_dispatch(cmd, kernel);
}

void Stream::dispatch_bound(VkPipeline pipeline, const BoundBuffers& buffers, unsigned groups_x,
                            unsigned groups_y, int kernel, uint32_t word) {
  if (!sets_) sets_ = std::make_unique<DescriptorSets>(*device);
  const VkDescriptorSet set = sets_->bind(buffers);
  if (timer_) timer_->before_dispatch(cmd);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, device->generated_layout, 0, 1,
                          &set, 0, nullptr);
  vkCmdPushConstants(cmd, device->generated_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof word,
                     &word);
  vkCmdDispatch(cmd, groups_x, groups_y, 1);
  if (timer_) timer_->after_dispatch(cmd, kernel);
}

std::vector<VkDescriptorPool> Stream::descriptor_pools() const {
  return sets_ ? sets_->pools() : std::vector<VkDescriptorPool>();
}

// Counts as a transfer write, so a dispatch that reads the zeros needs barrier() first.
// VK_WHOLE_SIZE rounds down to a multiple of 4: a 10-byte buffer has its first 8 bytes cleared.
void Stream::fill_zero(const Buffer& buf) {
  vkCmdFillBuffer(cmd, buf.buffer, 0, VK_WHOLE_SIZE, 0);
}

void Stream::copy(const Buffer& src, uint64_t src_offset, const Buffer& dst, uint64_t dst_offset,
                  uint64_t bytes) {
  if (bytes == 0) return;
  const VkBufferCopy region{src_offset, dst_offset, bytes};
  vkCmdCopyBuffer(cmd, src.buffer, dst.buffer, 1, &region);
}

void Stream::submit_and_wait(const char* label) {
  // However the submission ends, nothing it recorded runs after this returns
  // (or a failed wait leaves the device to hold what it uses).
  struct Ending {
    Stream& stream;
    ~Ending() { stream.end_recording(); }
  } ending{*this};
  record_barrier(cmd, kClosing);
  VkResult r = vkEndCommandBuffer(cmd);
  if (r != VK_SUCCESS) throw_vk(r, label);
  r = vkResetFences(device->device, 1, &fence);
  if (r != VK_SUCCESS) throw_vk(r, label);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  {
    // The lock covers the submission but not the fence wait, so other streams can submit while
    // this one waits.
    std::lock_guard<std::mutex> lock(device->queue_mutex);
    r = vkQueueSubmit(device->queue, 1, &submit, fence);
  }
  if (r != VK_SUCCESS) throw_vk(r, label);
  r = vkWaitForFences(device->device, 1, &fence, VK_TRUE, UINT64_MAX);
  if (r == VK_SUCCESS) {
    if (timer_) timer_->report(label);
    device->keep_pipeline_cache();
    return;
  }
  // Only a lost device is known to run nothing more; otherwise the batch may
  // still be running, so drain the queue before anything it uses is reused.
  // When the drain fails too, the next use of the stream tries again; when it
  // finds the device lost, this is a loss like any other.
  if (r != VK_ERROR_DEVICE_LOST) {
    {
      std::lock_guard<std::mutex> lock(device->queue_mutex);
      // The lock ends with this block because settle() takes it again. Even when the drain
      // succeeds, the original error is still thrown below.
      device->work_pending = true;
    }
    if (device->settle() == VK_ERROR_DEVICE_LOST) r = VK_ERROR_DEVICE_LOST;
  }
  throw_vk(r, label);
}

void Stream::ensure_staging(size_t bytes, MemKind kind, Buffer& staging, const char* label) {
  if (staging.buffer && staging.size >= bytes) return;
  // The old contents are lost. Destroying first also empties the record, so if create_buffer
  // throws, no stale handle stays behind.
  destroy_buffer(*device, staging);
  staging = create_buffer(*device, bytes, kind, label);
}

void* Stream::host_view(const Buffer& buffer, size_t bytes, bool upload, const char* label) {
  if (bytes > buffer.size)
    throw Error(-1, std::string(label) + (upload ? ": upload" : ": download") + " exceeds buffer size");
  require_idle();
  return buffer.mapped;
}

// Starts its own recordings, which drop anything recorded but not yet submitted, so call it
// between batches. For 40 MiB the chunk is 16 MiB and the loop copies 16, 16 and 8 MiB at offsets
// 0, 16 and 32 MiB.
void Stream::transfer(Direction direction, const Buffer& buffer, size_t bytes, const char* label,
                      const std::function<void(size_t offset, size_t n)>& host_copy) {
  const bool up = direction == Direction::Upload;
  Buffer& staging = up ? staging_up : staging_down;
  const size_t chunk = std::min(bytes, kStagingChunk);
  ensure_staging(chunk, up ? MemKind::Upload : MemKind::Readback, staging, label);
  for (size_t offset = 0; offset < bytes; offset += chunk) {
    const size_t n = std::min(chunk, bytes - offset);
    if (up) host_copy(offset, n);
    begin_recording();
    if (up)
      copy(staging, 0, buffer, offset, n);
    else
      copy(buffer, offset, staging, 0, n);
    submit_and_wait(label);
    if (!up) host_copy(offset, n);
  }
}

void Stream::upload(const Buffer& dst, const void* src, size_t bytes, const char* label) {
  if (bytes == 0) return;
  // host_view() also checks the size and drains the queue for the staged path, where it returns
  // null.
  if (void* direct = host_view(dst, bytes, true, label)) {
    host_copy(direct, src, bytes);
    return;
  }
  transfer(Direction::Upload, dst, bytes, label, [&](size_t offset, size_t n) {
    // staging_up.mapped is read when the chunk is copied, not when the lambda is made, because
    // transfer() may first replace the staging buffer with a larger one.
    host_copy(staging_up.mapped, static_cast<const char*>(src) + offset, n);
  });
}

void Stream::download(void* dst, const Buffer& src, size_t bytes, const char* label) {
  if (bytes == 0) return;
  if (const void* direct = host_view(src, bytes, false, label)) {
    host_copy(dst, direct, bytes);
    return;
  }
  transfer(Direction::Download, src, bytes, label, [&](size_t offset, size_t n) {
    host_copy(static_cast<char*>(dst) + offset, staging_down.mapped, n);
  });
}

}  // namespace gx
