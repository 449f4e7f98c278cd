// Command pools and command buffers: recording only. Copies, fills,
// dispatches, barriers, query resets and timestamps are kept until vkQueueSubmit.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "call.h"
#include "commands.h"

namespace fakevk {

namespace {

// A pool that is gone also counts as not resettable, and the lookup then records its own handle
// error next to the caller's.
bool resettable(Call& c, const CommandBuffer& cb) {
  const CommandPool* pool = c.find(c.s.command_pools, cb.pool);
  return pool && (pool->flags & VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT);
}

// Drops the kept commands, the bound state and the position count, but leaves state and usage
// alone. Each caller sets the state itself right after.
void clear_recording(CommandBuffer& cb) {
  cb.recorded = 0;
  cb.next = {};
  cb.commands.clear();
}

// The command buffer if it is recording (anything else is an error), and
// the position of the command being recorded.
CommandBuffer* recording(Call& c, VkCommandBuffer cmd, int& index) {
  c.handle("cmd", cmd);
  CommandBuffer* cb = c.find(c.s.command_buffers, id(cmd));
  if (!cb) return nullptr;
  if (cb->state != Recording::Recording) {
    c.error("not_recording", "cmd=" + hex_text(id(cmd)));
    return nullptr;
  }
  // The position advances before the command's own arguments are checked, and binds and pushes
  // take one too. If command 1 is a rejected copy, the next dispatch still gets index 2, so
  // command_index can run ahead of the size of cb->commands.
  index = cb->recorded++;
  return cb;
}

// A buffer used by a transfer command: live, of this device, with the usage.
const Buffer* transfer_buffer(Call& c, const CommandBuffer& cb, VkBuffer buffer,
                              VkBufferUsageFlags usage) {
  const Buffer* b = c.find(c.s.buffers, id(buffer), cb.parent);
  // A missing usage bit is recorded but the buffer is still returned, so the copy or fill goes on.
  // Only a bad handle gives null and stops the caller.
  if (b && !(b->usage & usage)) c.error("invalid_argument", "reason=buffer_usage");
  return b;
}

// Tests offset + size <= limit without forming the sum, which could wrap. With offset 8, limit 16
// and size 2^64 - 4 the sum would wrap to 4 and pass, while here the size is compared with 8 and
// fails. A zero size passes for offsets up to and including limit, so callers that forbid it test
// for it themselves.
bool within(VkDeviceSize offset, VkDeviceSize size, VkDeviceSize limit) {
  return offset <= limit && size <= limit - offset;
}

// Two layouts match when their ranges are equal one by one in the same order; the same ranges
// listed in another order do not match. A layout destroyed since it was used counts as a mismatch,
// on top of the handle error.
bool same_push_ranges(Call& c, Handle a, Handle b) {
  const PipelineLayout* la = c.find(c.s.pipeline_layouts, a);
  const PipelineLayout* lb = c.find(c.s.pipeline_layouts, b);
  if (!la || !lb) return false;
  return std::equal(
      la->push_ranges.begin(), la->push_ranges.end(), lb->push_ranges.begin(),
      lb->push_ranges.end(), [](const VkPushConstantRange& x, const VkPushConstantRange& y) {
        return x.stageFlags == y.stageFlags && x.offset == y.offset && x.size == y.size;
      });
}

// A query range of a live pool of the command buffer's device.
bool query_range(Call& c, const CommandBuffer& cb, VkQueryPool pool, uint32_t first,
                 uint32_t count) {
  const QueryPool* p = c.find(c.s.query_pools, id(pool), cb.parent);
  if (!p) return false;
  // The zero count needs its own test because within() accepts an empty range.
  if (count == 0 || !within(first, count, p->state.size())) {
    c.error("invalid_argument", "reason=query_range");
    return false;
  }
  return true;
}

// Fills in what the dispatch reaches through its set 0; false (an error
// logged) when the pipeline's layout has a set but none fits.
bool bound_descriptors(Call& c, const Pipeline& p, fakevk_dispatch& d) {
  // Slots for bindings the set never wrote must read 0, so the array is cleared before anything is
  // filled in.
  std::fill(std::begin(d.bound), std::end(d.bound), 0);
  if (p.set_layouts.empty()) {
    // The pipeline uses no sets, so a set left bound from an earlier pipeline is removed from this
    // dispatch's record.
    d.descriptor_set = 0;
    return true;
  }
  if (!d.descriptor_set) {
    c.error("no_descriptor_set");
    return false;
  }
  // The set was checked when it was bound, but it may have been destroyed since, so it is looked
  // up again.
  const DescriptorSet* set = c.find(c.s.descriptor_sets, d.descriptor_set);
  if (!set) return false;
  if (set->layout != p.set_layouts[0]) {
    c.error("layout_mismatch");
    return false;
  }
  // Copies the buffer handles as they are at recording time; a later write to the set does not
  // change a dispatch already kept. Bindings at or above FAKEVK_MAX_BINDINGS have no slot in
  // d.bound and are skipped.
  for (const auto& [binding, descriptor] : set->written)
    if (binding < FAKEVK_MAX_BINDINGS) d.bound[binding] = descriptor.buffer;
  return true;
}

}  // namespace

VkResult vkCreateCommandPool(VkDevice device, const VkCommandPoolCreateInfo* info,
                             const VkAllocationCallbacks*, VkCommandPool* pool) {
  Call c("vkCreateCommandPool");
  c.handle("device", device).hex("flags", info->flags).num("family", info->queueFamilyIndex);
  *pool = VK_NULL_HANDLE;
  if (c.faulted()) return c.fault();
  const Device* d = c.find(c.s.devices, id(device));
  if (!d) return c.finish(VK_ERROR_UNKNOWN);
  // An unknown family is recorded as an error, yet the pool is still created and the call
  // succeeds, so the program under test runs on.
  if (std::none_of(d->queues.begin(), d->queues.end(),
                   [&](const auto& q) { return q.first.first == info->queueFamilyIndex; }))
    c.error("invalid_argument", "reason=queue_family");
  const Handle h = c.s.new_handle();
  c.s.command_pools.live[h] = {id(device), info->queueFamilyIndex, info->flags};
  *pool = as<VkCommandPool>(h);
  c.hex("pool", h);
  return c.finish(VK_SUCCESS);
}

// Frees the pool's command buffers with it.
void vkDestroyCommandPool(VkDevice device, VkCommandPool pool, const VkAllocationCallbacks*) {
  Call c("vkDestroyCommandPool");
  c.handle("device", device).handle("pool", pool);
  if (!pool || !c.find(c.s.command_pools, id(pool), id(device))) return;
  // The buffers go before the pool. Each handle is put into destroyed before its entry is erased,
  // since the iterator is needed to read it, and a later use is then told apart from a handle that
  // never existed.
  auto& buffers = c.s.command_buffers.live;
  for (auto it = buffers.begin(); it != buffers.end();) {
    if (it->second.pool != id(pool)) {
      ++it;
      continue;
    }
    // Every buffer of the pool is checked on its own, so one still in flight is named even if the
    // others are idle.
    c.require_idle(it->first);
    c.s.destroyed.insert(it->first);
    it = buffers.erase(it);
  }
  c.destroy(c.s.command_pools, id(pool), id(device));
}

VkResult vkAllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo* info,
                                  VkCommandBuffer* cmds) {
  Call c("vkAllocateCommandBuffers");
  c.handle("device", device)
      .handle("pool", info->commandPool)
      .num("level", info->level)
      .num("count", info->commandBufferCount);
  // The outputs are nulled before any return, so a faulted or rejected call leaves no stale
  // handles in the caller's array.
  std::fill(cmds, cmds + info->commandBufferCount, VK_NULL_HANDLE);
  if (c.faulted()) return c.fault();
  if (!c.find(c.s.devices, id(device)) ||
      !c.find(c.s.command_pools, id(info->commandPool), id(device)))
    return c.finish(VK_ERROR_UNKNOWN);
  std::vector<std::string> handles;
  for (uint32_t i = 0; i < info->commandBufferCount; ++i) {
    const Handle h = c.s.new_handle();
    // Indexing the table creates the entry with its default state. The parent set here is what
    // later vkCmd calls pass on to check that buffers, pipelines and sets belong to the same
    // device.
    CommandBuffer& cb = c.s.command_buffers.live[h];
    cb.parent = id(device);
    cb.pool = id(info->commandPool);
    cmds[i] = as<VkCommandBuffer>(h);
    handles.push_back(hex_text(h));
  }
  c.text("command_buffers", join(handles));
  return c.finish(VK_SUCCESS);
}

VkResult vkBeginCommandBuffer(VkCommandBuffer cmd, const VkCommandBufferBeginInfo* info) {
  Call c("vkBeginCommandBuffer");
  c.handle("cmd", cmd).hex("flags", info->flags);
  if (c.faulted()) return c.fault();
  CommandBuffer* cb = c.find(c.s.command_buffers, id(cmd));
  if (!cb) return c.finish(VK_ERROR_UNKNOWN);
  c.require_idle(id(cmd));
  // Beginning anything but an initial buffer is an implicit reset, which the pool must allow. Both
  // checks only record errors and read the old state, so they come before it is overwritten below;
  // the recording then starts afresh either way.
  if (cb->state == Recording::Recording)
    c.error("invalid_argument", "reason=already_recording");
  else if (cb->state != Recording::Initial && !resettable(c, *cb))
    c.error("not_resettable");
  clear_recording(*cb);
  cb->state = Recording::Recording;
  cb->usage = info->flags;
  return c.finish(VK_SUCCESS);
}

VkResult vkEndCommandBuffer(VkCommandBuffer cmd) {
  Call c("vkEndCommandBuffer");
  c.handle("cmd", cmd);
  if (c.faulted()) return c.fault();
  CommandBuffer* cb = c.find(c.s.command_buffers, id(cmd));
  if (!cb) return c.finish(VK_ERROR_UNKNOWN);
  if (cb->state != Recording::Recording)
    c.error("not_recording", "cmd=" + hex_text(id(cmd)));
  else
    cb->state = Recording::Executable;
  // Counts every command that took a position, including binds and rejected ones, so it can exceed
  // the number kept for submission.
  c.num("commands", cb->recorded);
  return c.finish(VK_SUCCESS);
}

VkResult vkResetCommandBuffer(VkCommandBuffer cmd, VkCommandBufferResetFlags flags) {
  Call c("vkResetCommandBuffer");
  c.handle("cmd", cmd).hex("flags", flags);
  if (c.faulted()) return c.fault();
  CommandBuffer* cb = c.find(c.s.command_buffers, id(cmd));
  if (!cb) return c.finish(VK_ERROR_UNKNOWN);
  c.require_idle(id(cmd));
  if (!resettable(c, *cb)) c.error("not_resettable");
  clear_recording(*cb);
  // Back in the initial state, the buffer can be begun again without the implicit reset that
  // vkBeginCommandBuffer checks for. The flags are only logged.
  cb->state = Recording::Initial;
  return c.finish(VK_SUCCESS);
}

void vkCmdBindPipeline(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipeline pipeline) {
  Call c("vkCmdBindPipeline");
  int index = 0;
  CommandBuffer* cb = recording(c, cmd, index);
  c.num("bind_point", point).handle("pipeline", pipeline);
  if (!cb) return;
  if (point != VK_PIPELINE_BIND_POINT_COMPUTE) c.error("invalid_argument", "reason=bind_point");
  // With a bad pipeline the function returns early and the pipeline bound before stays in place.
  const Pipeline* p = c.find(c.s.pipelines, id(pipeline), cb->parent);
  if (!p) return;
  // Binding adds nothing to cb->commands. It only updates cb->next, the running state that
  // vkCmdDispatch copies, so the layout and shader identity travel with each later dispatch.
  cb->next.pipeline = id(pipeline);
  cb->next.pipeline_layout = p->layout;
  cb->next.shader_size = p->shader_size;
  cb->next.shader_hash = p->shader_hash;
}

// Set 0 is what a dispatch records; sets must match the layout they are bound with.
void vkCmdBindDescriptorSets(VkCommandBuffer cmd, VkPipelineBindPoint point,
                             VkPipelineLayout layout, uint32_t first, uint32_t count,
                             const VkDescriptorSet* sets, uint32_t dynamic_count,
                             const uint32_t*) {
  Call c("vkCmdBindDescriptorSets");
  int index = 0;
  CommandBuffer* cb = recording(c, cmd, index);
  std::vector<std::string> set_words;
  for (uint32_t i = 0; i < count; ++i) set_words.push_back(hex_text(id(sets[i])));
  c.num("bind_point", point)
      .handle("layout", layout)
      .num("first_set", first)
      .text("sets", join(set_words))
      .num("dynamic_offsets", dynamic_count);
  if (!cb) return;
  if (point != VK_PIPELINE_BIND_POINT_COMPUTE) c.error("invalid_argument", "reason=bind_point");
  if (dynamic_count) c.error("invalid_argument", "reason=dynamic_offsets");
  const PipelineLayout* l = c.find(c.s.pipeline_layouts, id(layout), cb->parent);
  if (!l) return;
  // The subtraction is safe from wrapping because first is tested before it. With two set layouts,
  // first 1 and count 2, the check compares 2 with 1 and rejects the call.
  if (count == 0 || first > l->set_layouts.size() || count > l->set_layouts.size() - first)
    return c.error("invalid_argument", "reason=set_index");
  for (uint32_t i = 0; i < count; ++i) {
    const DescriptorSet* set = c.find(c.s.descriptor_sets, id(sets[i]), cb->parent);
    if (!set) return;
    if (set->layout != l->set_layouts[first + i]) return c.error("layout_mismatch");
  }
  // Reached only when every set has matched its layout; after an error the earlier set 0 stays
  // bound. Sets at higher indexes are checked but not kept.
  if (first == 0) cb->next.descriptor_set = id(sets[0]);
}

void vkCmdPushConstants(VkCommandBuffer cmd, VkPipelineLayout layout, VkShaderStageFlags stages,
                        uint32_t offset, uint32_t size, const void* values) {
  Call c("vkCmdPushConstants");
  int index = 0;
  CommandBuffer* cb = recording(c, cmd, index);
  c.handle("layout", layout).hex("stages", stages).num("offset", offset).num("size", size);
  if (!cb) return;
  const PipelineLayout* l = c.find(c.s.pipeline_layouts, id(layout), cb->parent);
  if (!l) return;
  const bool covered =
      std::any_of(l->push_ranges.begin(), l->push_ranges.end(), [&](const VkPushConstantRange& r) {
        // A single range must hold all the stages and all the bytes. For a range at offset 16 of
        // size 32, a push at 32 may have 16 bytes but not 20. Zero stages would pass the mask
        // test, hence the extra condition, and offset >= r.offset keeps the subtraction from
        // wrapping.
        return (r.stageFlags & stages) == stages && stages && offset >= r.offset &&
               within(offset - r.offset, size, r.size);
      });
  // The FAKEVK_MAX_PUSH bound holds even if the layout's range is larger, because the copy below
  // writes into the array in cb->next.
  if (!covered || size == 0 || offset % 4 || size % 4 || !within(offset, size, FAKEVK_MAX_PUSH)) {
    c.error("push_outside_layout",
            "offset=" + std::to_string(offset) + " size=" + std::to_string(size));
    return;
  }
  // Bytes from earlier pushes outside this range stay. After pushing 16 bytes at 0 and then 4 at
  // 16, all 20 are present, while push_offset and push_size describe only the last push.
  std::memcpy(cb->next.push + offset, values, size);
  cb->next.push_layout = id(layout);
  cb->next.push_stages = stages;
  cb->next.push_offset = offset;
  cb->next.push_size = size;
}

void vkCmdDispatch(VkCommandBuffer cmd, uint32_t x, uint32_t y, uint32_t z) {
  Call c("vkCmdDispatch");
  int index = 0;
  CommandBuffer* cb = recording(c, cmd, index);
  if (cb) c.hex("pipeline", cb->next.pipeline);
  c.num("x", x).num("y", y).num("z", z);
  if (!cb) return;
  if (!cb->next.pipeline) return c.error("no_pipeline");
  // Works on a copy, so what is cleared or filled in for this dispatch does not touch the running
  // state. Constants hidden from a pipeline without push constants are still there for the next
  // pipeline that has them.
  fakevk_dispatch d = cb->next;
  // The pipeline may have been destroyed between its bind and this dispatch.
  const Pipeline* p = c.find(c.s.pipelines, d.pipeline);
  if (!p) return;
  if (!p->push_constants) {
    // A layout without push constants sees none of what was pushed before.
    d.push_layout = 0;
    d.push_stages = d.push_offset = d.push_size = 0;
    std::memset(d.push, 0, sizeof d.push);
  } else if (d.push_layout && d.push_layout != d.pipeline_layout &&
             !same_push_ranges(c, d.push_layout, d.pipeline_layout)) {
    // The dispatch is still recorded after this error, unlike after a descriptor error, which
    // drops it.
    c.error("layout_mismatch");
  }
  if (!bound_descriptors(c, *p, d)) return;
  d.command_index = index;
  d.command_buffer = id(cmd);
  d.group_count[0] = x;
  d.group_count[1] = y;
  d.group_count[2] = z;
  cb->commands.emplace_back(d);
}

void vkCmdPipelineBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src_stage,
                          VkPipelineStageFlags dst_stage, VkDependencyFlags dependency,
                          uint32_t memory_count, const VkMemoryBarrier* memory,
                          uint32_t buffer_count, const VkBufferMemoryBarrier*, uint32_t image_count,
                          const VkImageMemoryBarrier*) {
  Call c("vkCmdPipelineBarrier");
  int index = 0;
  CommandBuffer* cb = recording(c, cmd, index);
  fakevk_barrier b{};
  b.command_index = index;
  b.command_buffer = id(cmd);
  b.src_stage = src_stage;
  b.dst_stage = dst_stage;
  b.dependency_flags = dependency;
  b.memory_barrier_count = memory_count;
  b.buffer_barrier_count = buffer_count;
  b.image_barrier_count = image_count;
  // The access masks of all memory barriers are merged into one pair, starting from the zeroed
  // struct. Buffer and image barriers are only counted; their contents are not read.
  for (uint32_t i = 0; i < memory_count; ++i) {
    b.src_access |= memory[i].srcAccessMask;
    b.dst_access |= memory[i].dstAccessMask;
  }
  c.hex("src_stage", src_stage)
      .hex("dst_stage", dst_stage)
      .hex("dependency_flags", dependency)
      .num("memory_barriers", memory_count)
      .num("buffer_barriers", buffer_count)
      .num("image_barriers", image_count)
      .hex("src_access", b.src_access)
      .hex("dst_access", b.dst_access);
  // The null check waits until here so that the event line carries all its words even when the
  // buffer is not recording.
  if (cb) cb->commands.emplace_back(b);
}

void vkCmdCopyBuffer(VkCommandBuffer cmd, VkBuffer src, VkBuffer dst, uint32_t count,
                     const VkBufferCopy* regions) {
  Call c("vkCmdCopyBuffer");
  int index = 0;
  CommandBuffer* cb = recording(c, cmd, index);
  std::vector<std::string> src_offsets, dst_offsets, sizes;
  for (uint32_t i = 0; i < count; ++i) {
    src_offsets.push_back(std::to_string(regions[i].srcOffset));
    dst_offsets.push_back(std::to_string(regions[i].dstOffset));
    sizes.push_back(std::to_string(regions[i].size));
  }
  c.handle("src", src)
      .handle("dst", dst)
      .num("regions", count)
      .text("src_offset", join(src_offsets))
      .text("dst_offset", join(dst_offsets))
      .text("size", join(sizes));
  if (!cb) return;
  const Buffer* from = transfer_buffer(c, *cb, src, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  const Buffer* to = transfer_buffer(c, *cb, dst, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  if (!from || !to) return;
  if (count == 0) c.error("invalid_argument", "reason=no_regions");
  Copy copy{id(src), id(dst), {}};
  for (uint32_t i = 0; i < count; ++i) {
    const VkBufferCopy& r = regions[i];
    // A region outside either buffer is dropped and the rest of the copy goes on. Passing this
    // test also means that the sums in the overlap test below cannot wrap.
    if (r.size == 0 || !within(r.srcOffset, r.size, from->size) ||
        !within(r.dstOffset, r.size, to->size)) {
      c.error("copy_out_of_bounds", "region=" + std::to_string(i));
      continue;
    }
    // Ranges that only touch do not overlap: source 0, destination 16 and size 16 is fine, while
    // size 20 is an error. An overlapping region is still kept.
    if (src == dst && r.srcOffset < r.dstOffset + r.size && r.dstOffset < r.srcOffset + r.size)
      c.error("overlapping_copy", "region=" + std::to_string(i));
    copy.regions.push_back(r);
  }
  // Recorded even when no region is left, so an empty copy can reach submission.
  cb->commands.emplace_back(std::move(copy));
}

void vkCmdFillBuffer(VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                     uint32_t data) {
  Call c("vkCmdFillBuffer");
  int index = 0;
  CommandBuffer* cb = recording(c, cmd, index);
  c.handle("buffer", buffer)
      .num("offset", offset)
      .text("size", size == VK_WHOLE_SIZE ? "whole" : std::to_string(size))
      .hex("data", data);
  if (!cb) return;
  const Buffer* b = transfer_buffer(c, *cb, buffer, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  if (!b) return;
  // VK_WHOLE_SIZE fills to the end, in whole words.
  const VkDeviceSize resolved =
      size == VK_WHOLE_SIZE && offset <= b->size ? (b->size - offset) / 4 * 4 : size;
  // In a 10-byte buffer, a whole fill at offset 4 resolves to (10 - 4) / 4 * 4 = 4 bytes, and at
  // offset 8 to 0, which is an error. For an offset past the end VK_WHOLE_SIZE stays unresolved,
  // so the subtraction never wraps, and the offset test rejects it.
  if (offset % 4 || offset >= b->size || resolved == 0 || resolved % 4 ||
      !within(offset, resolved, b->size)) {
    c.error("fill_out_of_bounds", "buffer_size=" + std::to_string(b->size));
    return;
  }
  // Keeps the resolved size, so whoever reads the command never meets VK_WHOLE_SIZE.
  cb->commands.emplace_back(Fill{id(buffer), offset, resolved, data});
}

void vkCmdResetQueryPool(VkCommandBuffer cmd, VkQueryPool pool, uint32_t first, uint32_t count) {
  Call c("vkCmdResetQueryPool");
  int index = 0;
  CommandBuffer* cb = recording(c, cmd, index);
  c.handle("pool", pool).num("first", first).num("count", count);
  // A rejected range leaves no command behind, but its position is already taken.
  if (cb && query_range(c, *cb, pool, first, count))
    cb->commands.emplace_back(ResetQueries{id(pool), first, count});
}

void vkCmdWriteTimestamp(VkCommandBuffer cmd, VkPipelineStageFlagBits stage, VkQueryPool pool,
                         uint32_t query) {
  Call c("vkCmdWriteTimestamp");
  int index = 0;
  CommandBuffer* cb = recording(c, cmd, index);
  c.hex("stage", stage).handle("pool", pool).num("query", query);
  // Checks one query with the same range rule. Whether it was reset beforehand is not checked at
  // recording, and the stage is logged but not kept.
  if (cb && query_range(c, *cb, pool, query, 1))
    cb->commands.emplace_back(Timestamp{id(pool), query});
}

}  // namespace fakevk
