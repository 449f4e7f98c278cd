// Descriptor set layouts, descriptor pools and the sets taken from them. A
// set keeps which buffer range each of its bindings was written with; the
// dispatches that bind it record that.
#include <algorithm>

#include "call.h"
#include "commands.h"

namespace fakevk {

namespace {

// Log text with one binding:type:count:stages item per binding; one storage buffer (type 7) at
// binding 1 for the compute stage reads 1:7:1:0x20. With a count of 0 the pointer is not read, so
// it may be null.
std::string binding_list(uint32_t count, const VkDescriptorSetLayoutBinding* bindings) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; ++i) {
    const VkDescriptorSetLayoutBinding& b = bindings[i];
    out.push_back(std::to_string(b.binding) + ":" + std::to_string(b.descriptorType) + ":" +
                  std::to_string(b.descriptorCount) + ":" + hex_text(b.stageFlags));
  }
  return join(out);
}

// Log text with one type:count item per entry, in the caller's order. Entries that repeat a type
// stay separate here, although the pool adds them up.
std::string size_list(uint32_t count, const VkDescriptorPoolSize* sizes) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; ++i)
    out.push_back(std::to_string(sizes[i].type) + ":" + std::to_string(sizes[i].descriptorCount));
  return join(out);
}

// A template because Vulkan handle types differ; id() turns each into the number that is logged.
template <class H>
std::string handle_list(uint32_t count, const H* handles) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(hex_text(id(handles[i])));
  return join(out);
}

// Frees every set of the pool, as a reset or the pool's destruction does.
void free_sets(State& s, Handle pool) {
  // A pool keeps only counts, not a list of its sets, so all live sets are scanned for its handle.
  // erase() returns the next element, which is why the iterator is advanced by hand only for sets
  // that stay.
  for (auto it = s.descriptor_sets.live.begin(); it != s.descriptor_sets.live.end();) {
    if (it->second.pool != pool) {
      ++it;
      continue;
    }
    // Must come before the erase, which invalidates the key being read.
    s.destroyed.insert(it->first);
    it = s.descriptor_sets.live.erase(it);
  }
  // at() throws for a pool that is not live, so callers look the pool up first and destroy it only
  // afterwards. Capacity and max_sets stay as created; only the usage goes back to zero.
  DescriptorPool& p = s.descriptor_pools.live.at(pool);
  p.sets = 0;
  p.used.clear();
}

// Dynamic buffer types count as unusable too, along with image and texel buffer types.
bool buffer_descriptor(VkDescriptorType type) {
  return type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER || type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
}

// Checks one buffer range written into a binding; false when unusable.
bool usable_range(Call& c, Handle device, VkDescriptorType type,
                  const VkDescriptorBufferInfo& info) {
  const Buffer* b = c.find(c.s.buffers, id(info.buffer), device);
  if (!b) return false;
  const bool storage = type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  const VkBufferUsageFlags usage =
      storage ? VK_BUFFER_USAGE_STORAGE_BUFFER_BIT : VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  // Logged without returning: a range with the wrong usage is still stored in the set if the
  // remaining checks pass.
  if (!(b->usage & usage)) c.error("invalid_argument", "reason=buffer_usage");
  // Resolves VK_WHOLE_SIZE to the bytes after the offset: size 1000 and offset 256 give 744. An
  // offset past the end would wrap the subtraction, so the range is then left alone and the next
  // check refuses the offset.
  const VkDeviceSize range =
      info.range == VK_WHOLE_SIZE && info.offset <= b->size ? b->size - info.offset : info.range;
  // The offset is compared with the size before the subtraction, so that cannot wrap, and no sum
  // of offset and range is formed that could overflow. With size 1000 and offset 512, a range of
  // 488 passes and 489 does not.
  if (info.offset % 256 || info.offset >= b->size || range == 0 || range > b->size - info.offset) {
    c.error("invalid_argument", "reason=descriptor_range");
    return false;
  }
  // The limit belongs to the physical device behind this one and is compared with the resolved
  // range, so a whole-size binding is measured as well. at() relies on the caller having found the
  // device.
  const auto& spec = c.s.scenario.devices[c.s.devices.live.at(device).physical];
  if (storage && range > spec.max_storage_range)
    c.error("invalid_argument", "reason=storage_range");
  return true;
}

}  // namespace

VkResult vkCreateDescriptorSetLayout(VkDevice device, const VkDescriptorSetLayoutCreateInfo* info,
                                     const VkAllocationCallbacks*, VkDescriptorSetLayout* layout) {
  Call c("vkCreateDescriptorSetLayout");
  c.handle("device", device)
      .hex("flags", info->flags)
      .text("bindings", binding_list(info->bindingCount, info->pBindings));
  *layout = VK_NULL_HANDLE;
  if (c.faulted()) return c.fault();
  if (!c.find(c.s.devices, id(device))) return c.finish(VK_ERROR_UNKNOWN);
  DescriptorSetLayout made{id(device), {}};
  for (uint32_t i = 0; i < info->bindingCount; ++i) {
    VkDescriptorSetLayoutBinding b = info->pBindings[i];
    // The layout outlives this call, while the sampler array belongs to the caller, so the copied
    // pointer is dropped rather than left to dangle.
    b.pImmutableSamplers = nullptr;
    // emplace keeps the first entry for a binding number; a second is logged as an error and
    // ignored, and the layout is still created.
    if (!made.bindings.emplace(b.binding, b).second)
      c.error("invalid_argument", "reason=duplicate_binding");
  }
  const Handle h = c.s.new_handle();
  c.s.descriptor_set_layouts.live[h] = std::move(made);
  *layout = as<VkDescriptorSetLayout>(h);
  c.hex("layout", h);
  return c.finish(VK_SUCCESS);
}

// Sets allocated with this layout are not touched here. They hold only its handle, which
// vkUpdateDescriptorSets looks up again for each write.
void vkDestroyDescriptorSetLayout(VkDevice device, VkDescriptorSetLayout layout,
                                  const VkAllocationCallbacks*) {
  Call c("vkDestroyDescriptorSetLayout");
  c.handle("device", device).handle("layout", layout);
  c.destroy(c.s.descriptor_set_layouts, id(layout), id(device));
}

VkResult vkCreateDescriptorPool(VkDevice device, const VkDescriptorPoolCreateInfo* info,
                                const VkAllocationCallbacks*, VkDescriptorPool* pool) {
  Call c("vkCreateDescriptorPool");
  c.handle("device", device)
      .hex("flags", info->flags)
      .num("max_sets", info->maxSets)
      .text("pool_sizes", size_list(info->poolSizeCount, info->pPoolSizes));
  *pool = VK_NULL_HANDLE;
  if (c.faulted()) return c.fault();
  if (!c.find(c.s.devices, id(device))) return c.finish(VK_ERROR_UNKNOWN);
  DescriptorPool made;
  made.parent = id(device);
  made.max_sets = info->maxSets;
  // This error and the one for an empty pool size are only logged; the pool is still made.
  if (info->maxSets == 0) c.error("invalid_argument", "reason=max_sets");
  for (uint32_t i = 0; i < info->poolSizeCount; ++i) {
    if (info->pPoolSizes[i].descriptorCount == 0) c.error("invalid_argument", "reason=pool_size");
    // Adds up entries that repeat a type: 10 and then 20 storage buffers give a capacity of 30.
    made.capacity[info->pPoolSizes[i].type] += info->pPoolSizes[i].descriptorCount;
  }
  const Handle h = c.s.new_handle();
  c.s.descriptor_pools.live[h] = std::move(made);
  *pool = as<VkDescriptorPool>(h);
  c.hex("pool", h);
  return c.finish(VK_SUCCESS);
}

void vkDestroyDescriptorPool(VkDevice device, VkDescriptorPool pool, const VkAllocationCallbacks*) {
  Call c("vkDestroyDescriptorPool");
  c.handle("device", device).handle("pool", pool);
  // A null or unknown pool has to stop here, because free_sets would throw on it.
  if (!pool || !c.find(c.s.descriptor_pools, id(pool), id(device))) return;
  c.require_idle(id(pool));
  // Runs while the pool is still live, since free_sets looks it up to clear its counts.
  free_sets(c.s, id(pool));
  c.destroy(c.s.descriptor_pools, id(pool), id(device));
}

VkResult vkResetDescriptorPool(VkDevice device, VkDescriptorPool pool,
                               VkDescriptorPoolResetFlags flags) {
  Call c("vkResetDescriptorPool");
  c.handle("device", device).handle("pool", pool).hex("flags", flags);
  if (c.faulted()) return c.fault();
  if (!c.find(c.s.descriptor_pools, id(pool), id(device))) return c.finish(VK_ERROR_UNKNOWN);
  // Only logged; the reset still goes ahead.
  if (flags) c.error("invalid_argument", "reason=flags");
  c.require_idle(id(pool));
  free_sets(c.s, id(pool));
  return c.finish(VK_SUCCESS);
}

// Sets beyond the pool's maxSets or descriptors beyond its sizes give
// VK_ERROR_OUT_OF_POOL_MEMORY, as a driver may; nothing is allocated then.
VkResult vkAllocateDescriptorSets(VkDevice device, const VkDescriptorSetAllocateInfo* info,
                                  VkDescriptorSet* sets) {
  Call c("vkAllocateDescriptorSets");
  c.handle("device", device)
      .handle("pool", info->descriptorPool)
      .num("count", info->descriptorSetCount)
      .text("layouts", handle_list(info->descriptorSetCount, info->pSetLayouts));
  // Done before the first return, so each failure leaves the whole output array null.
  std::fill(sets, sets + info->descriptorSetCount, VK_NULL_HANDLE);
  if (c.faulted()) return c.fault();
  DescriptorPool* pool = c.find(c.s.descriptor_pools, id(info->descriptorPool), id(device));
  if (!c.find(c.s.devices, id(device)) || !pool) return c.finish(VK_ERROR_UNKNOWN);
  // A working copy: a layout that is not found or a full pool returns with the pool's own counts
  // unchanged.
  std::map<VkDescriptorType, uint32_t> used = pool->used;
  for (uint32_t i = 0; i < info->descriptorSetCount; ++i) {
    const DescriptorSetLayout* l =
        c.find(c.s.descriptor_set_layouts, id(info->pSetLayouts[i]), id(device));
    if (!l) return c.finish(VK_ERROR_UNKNOWN);
    // A layout named several times counts each time: three sets with two storage buffers each take
    // 6.
    for (const auto& [number, b] : l->bindings) used[b.descriptorType] += b.descriptorCount;
  }
  // The totals include what earlier allocations took. A type the pool was not created with has
  // capacity 0.
  const bool beyond = std::any_of(used.begin(), used.end(), [&](const auto& u) {
    const auto cap = pool->capacity.find(u.first);
    return u.second > (cap == pool->capacity.end() ? 0 : cap->second);
  });
  // sets cannot exceed max_sets, as this check guards its only increase here, so the subtraction
  // does not wrap. With 63 of 64 sets taken, a request for one passes and a request for two fails.
  if (beyond || info->descriptorSetCount > pool->max_sets - pool->sets)
    return c.finish(VK_ERROR_OUT_OF_POOL_MEMORY);
  pool->used = std::move(used);
  pool->sets += info->descriptorSetCount;
  std::vector<std::string> handles;
  for (uint32_t i = 0; i < info->descriptorSetCount; ++i) {
    const Handle h = c.s.new_handle();
    // The pool handle stored here is what free_sets matches on; the set starts with no binding
    // written.
    c.s.descriptor_sets.live[h] = {
        id(device), id(info->descriptorPool), id(info->pSetLayouts[i]), {}};
    sets[i] = as<VkDescriptorSet>(h);
    handles.push_back(hex_text(h));
  }
  c.text("sets", join(handles));
  return c.finish(VK_SUCCESS);
}

// Buffer descriptors only; copies between sets are not served.
void vkUpdateDescriptorSets(VkDevice device, uint32_t write_count,
                            const VkWriteDescriptorSet* writes, uint32_t copy_count,
                            const VkCopyDescriptorSet*) {
  Call c("vkUpdateDescriptorSets");
  // Five parallel lists with one item per buffer info, so a write of two descriptors adds two
  // items to each, and one without pBufferInfo adds none.
  std::vector<std::string> set_words, bindings, buffers, offsets, ranges;
  for (uint32_t i = 0; i < write_count; ++i) {
    const VkWriteDescriptorSet& w = writes[i];
    for (uint32_t k = 0; w.pBufferInfo && k < w.descriptorCount; ++k) {
      const VkDescriptorBufferInfo& b = w.pBufferInfo[k];
      set_words.push_back(hex_text(id(w.dstSet)));
      bindings.push_back(std::to_string(w.dstBinding));
      buffers.push_back(hex_text(id(b.buffer)));
      offsets.push_back(std::to_string(b.offset));
      ranges.push_back(b.range == VK_WHOLE_SIZE ? "whole" : std::to_string(b.range));
    }
  }
  c.handle("device", device)
      .num("writes", write_count)
      .num("copies", copy_count)
      .text("sets", join(set_words))
      .text("bindings", join(bindings))
      .text("buffers", join(buffers))
      .text("offsets", join(offsets))
      .text("ranges", join(ranges));
  // Later steps depend on a live device: usable_range reads its entry with at().
  if (!c.find(c.s.devices, id(device))) return;
  if (copy_count) c.error("invalid_argument", "reason=descriptor_copy");
  // Writes are judged one by one; a refused write is skipped and the others still take effect.
  for (uint32_t i = 0; i < write_count; ++i) {
    const VkWriteDescriptorSet& w = writes[i];
    DescriptorSet* set = c.find(c.s.descriptor_sets, id(w.dstSet), id(device));
    if (!set) continue;
    c.require_idle(id(w.dstSet));
    // A set is not written once its layout is gone.
    const DescriptorSetLayout* layout = c.find(c.s.descriptor_set_layouts, set->layout);
    if (!layout) continue;
    const auto binding = layout->bindings.find(w.dstBinding);
    // A write has to cover its binding exactly: same type, from element 0, with the full count.
    // The end() test comes first because the later ones read the found entry.
    if (binding == layout->bindings.end() || binding->second.descriptorType != w.descriptorType ||
        !buffer_descriptor(w.descriptorType) || !w.pBufferInfo || w.dstArrayElement != 0 ||
        w.descriptorCount != binding->second.descriptorCount) {
      c.error("invalid_argument", "reason=descriptor_write");
      continue;
    }
    // One descriptor per binding is what the dispatches record.
    const VkDescriptorBufferInfo& b = w.pBufferInfo[0];
    // The range is kept as given, so VK_WHOLE_SIZE stays unresolved in the set. A refused range
    // leaves the binding's earlier content in place.
    if (usable_range(c, id(device), w.descriptorType, b))
      set->written[w.dstBinding] = {id(b.buffer), b.offset, b.range};
  }
}

}  // namespace fakevk
