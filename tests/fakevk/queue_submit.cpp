// vkQueueSubmit: runs the recorded copies and fills on host memory, files
// dispatches and barriers under the submission's number, advances the device's
// clock by each dispatch's workgroups, writes timestamps, signals the fence.
// The pipelines of its dispatches must still exist.
#include <algorithm>
#include <cstring>

#include "call.h"
#include "commands.h"
#include "downloads.h"

namespace fakevk {

namespace {

// Host bytes of a buffer still alive and bound when the work runs.
unsigned char* bytes_at_submit(Call& c, Handle buffer) {
  const Buffer* b = c.find(c.s.buffers, buffer);
  unsigned char* bytes = b ? c.s.buffer_bytes(*b) : nullptr;
  if (b && !bytes) c.error("not_bound", "buffer=" + hex_text(buffer));
  return bytes;
}

// Adds a buffer and the memory bound to it to what a submission uses.
void add_use(const State& s, std::set<Handle>& uses, Handle buffer) {
  auto b = s.buffers.live.find(buffer);
  if (b == s.buffers.live.end()) return;
  uses.insert(buffer);
  if (b->second.memory) uses.insert(b->second.memory);
}

// Whether the host has mapped the memory a buffer is bound to.
bool mapped(const State& s, Handle buffer) {
  const Buffer& b = s.buffers.live.at(buffer);
  auto m = s.memories.live.find(b.memory);
  return m != s.memories.live.end() && m->second.mapped;
}

struct Runner {
  Call& c;
  int submit;
  std::set<Handle>& uses;
  Device& device;
  uint32_t timestamp_bits;  // of the queue's family

  void operator()(const Copy& copy) const {
    add_use(c.s, uses, copy.src);
    add_use(c.s, uses, copy.dst);
    unsigned char* from = bytes_at_submit(c, copy.src);
    unsigned char* to = bytes_at_submit(c, copy.dst);
    if (!from || !to || deliver_download(c, copy, to)) return;
    for (const VkBufferCopy& r : copy.regions)
      std::memmove(to + r.dstOffset, from + r.srcOffset, r.size);
  }
  void operator()(const Fill& fill) const {
    add_use(c.s, uses, fill.buffer);
    unsigned char* to = bytes_at_submit(c, fill.buffer);
    for (VkDeviceSize at = 0; to && at < fill.size; at += 4)
      std::memcpy(to + fill.offset + at, &fill.data, 4);
  }
  // Kernels reach buffers through device addresses in their push constants
  // and through the descriptor set they were recorded with.
  void operator()(fakevk_dispatch d) const {
    // A pipeline destroyed after it was bound leaves nothing to run.
    if (!c.s.pipelines.live.count(d.pipeline)) c.unknown_handle("pipeline", d.pipeline);
    uses.insert(d.pipeline);
    // Every word up to the end of the last push: what the kernel's block holds.
    for (uint32_t at = 0; at + 8 <= d.push_offset + d.push_size; at += 8) {
      uint64_t address = 0;
      std::memcpy(&address, d.push + at, 8);
      const Handle buffer = c.s.buffer_handle_at(address);
      d.reaches[at / 8] = buffer;
      if (buffer && mapped(c.s, buffer)) d.reaches_mapped |= 1u << (at / 8);
      if (at >= d.push_offset && at + 8 <= d.push_offset + d.push_size)
        add_use(c.s, uses, buffer);
    }
    // The set and the buffers it was written with must still exist.
    if (d.descriptor_set) {
      if (const DescriptorSet* set = c.find(c.s.descriptor_sets, d.descriptor_set)) {
        uses.insert(d.descriptor_set);
        uses.insert(set->pool);
      }
      for (const uint64_t buffer : d.bound) {
        if (!buffer) continue;
        if (c.find(c.s.buffers, buffer)) add_use(c.s, uses, buffer);
      }
    }
    d.submit = submit;
    d.order = c.s.executed++;
    c.s.dispatches.push_back(d);
    device.clock += uint64_t(d.group_count[0]) * d.group_count[1] * d.group_count[2];
  }
  void operator()(fakevk_barrier b) const {
    b.submit = submit;
    b.order = c.s.executed++;
    c.s.barriers.push_back(b);
  }
  // The pool may be gone since recording: then it is an error like any
  // destroyed handle.
  void operator()(const ResetQueries& reset) const {
    uses.insert(reset.pool);
    QueryPool* pool = c.find(c.s.query_pools, reset.pool);
    if (!pool) return;
    std::fill_n(pool->state.begin() + reset.first, reset.count, Query::Reset);
  }
  void operator()(const Timestamp& t) const {
    uses.insert(t.pool);
    QueryPool* pool = c.find(c.s.query_pools, t.pool);
    if (!pool) return;
    if (timestamp_bits == 0) return c.error("no_timestamps");
    if (pool->state[t.query] != Query::Reset)
      return c.error("query_not_reset", "query=" + std::to_string(t.query));
    const uint64_t mask = timestamp_bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << timestamp_bits) - 1;
    pool->values[t.query] = device.clock & mask;
    pool->state[t.query] = Query::Written;
  }
};

}  // namespace

VkResult vkQueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
  Call c("vkQueueSubmit");
  uint32_t cmds = 0, waits = 0, signals = 0;
  for (uint32_t i = 0; i < count; ++i) {
    cmds += submits[i].commandBufferCount;
    waits += submits[i].waitSemaphoreCount;
    signals += submits[i].signalSemaphoreCount;
  }
  c.handle("queue", queue)
      .num("submits", count)
      .num("command_buffers", cmds)
      .num("wait_semaphores", waits)
      .num("signal_semaphores", signals)
      .handle("fence", fence);
  if (c.faulted()) return c.fault();
  auto q = c.s.queues.find(id(queue));
  if (q == c.s.queues.end()) {
    c.unknown_handle("queue", id(queue));
    return c.finish(VK_ERROR_UNKNOWN);
  }
  const Queue target = q->second;
  Fence* f = fence ? c.find(c.s.fences, id(fence), target.device) : nullptr;
  if (f && f->signalled) c.error("already_signalled", "fence=" + hex_text(id(fence)));

  const int number = ++c.s.submits;
  std::set<Handle> uses;
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t k = 0; k < submits[i].commandBufferCount; ++k) {
      const Handle h = id(submits[i].pCommandBuffers[k]);
      CommandBuffer* cb = c.find(c.s.command_buffers, h, target.device);
      if (!cb) continue;
      c.require_idle(h);
      uses.insert(h);
      if (cb->state != Recording::Executable) {
        c.error("not_executable", "cmd=" + hex_text(h));
        continue;
      }
      const CommandPool* pool = c.find(c.s.command_pools, cb->pool);
      if (pool && pool->family != target.family) c.error("invalid_argument", "reason=queue_family");
      Device& device = c.s.devices.live[target.device];
      const uint32_t bits =
          c.s.scenario.devices[device.physical].queues[target.family].timestampValidBits;
      for (const Recorded& r : cb->commands)
        std::visit(Runner{c, number, uses, device, bits}, r);
      if (cb->usage & VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT) cb->state = Recording::Invalid;
    }
  }
  if (f) {
    f->signalled = true;
    uses.insert(id(fence));
    f->uses = std::move(uses);
  }
  c.num("submit", number);
  return c.finish(VK_SUCCESS);
}

}  // namespace fakevk
