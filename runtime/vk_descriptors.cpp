// Descriptor pools of a stream: grown on demand, reset per recording.
#include "runtime/vk_descriptors.h"

#include <algorithm>
#include <string>

namespace gx {

namespace {

// Pool sizes double with the index: pool 0 holds 64 sets, pool 1 holds 128, pool 9 holds 32768,
// and pool 10 and later stay at 65536. allocate uses the same result to size a pool and to tell
// when it is full, so the two must agree.
uint32_t sets_in(size_t pool) { return pool >= 10 ? kLargestPoolSets : kFirstPoolSets << pool; }

VkDescriptorPool create_pool(Device& d, uint32_t sets) {
  VkDescriptorPoolSize size{};
  size.type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  // Every set uses up a descriptor for each binding of the layout, including those bind leaves
  // unwritten.
  size.descriptorCount = sets * kGeneratedBindings;
  VkDescriptorPoolCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  info.maxSets = sets;
  info.poolSizeCount = 1;
  info.pPoolSizes = &size;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  const VkResult r = vkCreateDescriptorPool(d.device, &info, nullptr, &pool);
  if (r != VK_SUCCESS) throw_vk(r, "vkCreateDescriptorPool");
  return pool;
}

// A binding the device cannot take whole is refused before anything is made.
void check_bindings(const Device& d, const BoundBuffers& buffers) {
  for (int i = 0; i < kGeneratedBindings; ++i) {
    const Buffer* b = buffers[i];
    if (!b) continue;
    const std::string binding = "Generated kernel binding " + std::to_string(i);
    if (!b->buffer) throw Error(-1, binding + ": no buffer");
    if (b->size > d.max_storage_range)
      throw Error(-1, binding + ": " + std::to_string(b->size) +
                          " bytes exceed maxStorageBufferRange (" +
                          std::to_string(d.max_storage_range) + ")");
  }
}

}  // namespace

DescriptorSets::~DescriptorSets() {
  if (pools_.empty()) return;
  Device& d = device_;
  // The handles are copied into the callback because this object is gone by the time deferred work
  // may run; the device is captured by reference and must outlive it.
  d.release([&d, pools = pools_] {
    for (VkDescriptorPool pool : pools) vkDestroyDescriptorPool(d.device, pool, nullptr);
  });
}

void DescriptorSets::reset() {
  if (current_ == 0 && taken_ == 0) return;
  // A failure leaves the count as it was, so the next reset tries them all again.
  const size_t used = std::min(current_ + 1, pools_.size());
  // Pools after current_ have had no sets taken since their last reset and are skipped. current_
  // can equal pools_.size() after a failed pool creation, hence the clamp.
  for (size_t i = 0; i < used; ++i) {
    const VkResult r = vkResetDescriptorPool(device_.device, pools_[i], 0);
    if (r != VK_SUCCESS) throw_vk(r, "vkResetDescriptorPool");
  }
  current_ = 0;
  taken_ = 0;
}

VkDescriptorSet DescriptorSets::allocate() {
  // The 65th set finds taken_ at 64 and moves to pool 1, which is created only if no earlier
  // recording left it. If creation throws, current_ stays one past the end and the next call tries
  // again.
  if (current_ < pools_.size() && taken_ == sets_in(current_)) {
    ++current_;
    taken_ = 0;
  }
  if (current_ == pools_.size()) pools_.push_back(create_pool(device_, sets_in(current_)));
  VkDescriptorSetAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  info.descriptorPool = pools_[current_];
  info.descriptorSetCount = 1;
  info.pSetLayouts = &device_.generated_set_layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  const VkResult r = vkAllocateDescriptorSets(device_.device, &info, &set);
  if (r != VK_SUCCESS) throw_vk(r, "vkAllocateDescriptorSets");
  ++taken_;
  return set;
}

VkDescriptorSet DescriptorSets::bind(const BoundBuffers& buffers) {
  // Checking comes before allocate, so a refused buffer uses up no set.
  check_bindings(device_, buffers);
  const VkDescriptorSet set = allocate();
  VkDescriptorBufferInfo infos[kGeneratedBindings] = {};
  VkWriteDescriptorSet writes[kGeneratedBindings] = {};
  uint32_t count = 0;
  for (int i = 0; i < kGeneratedBindings; ++i) {
    if (!buffers[i]) continue;
    // Entries are packed while dstBinding keeps the real index: with only buffers 0 and 2 given,
    // infos[1] describes binding 2.
    infos[count] = {buffers[i]->buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet& w = writes[count];
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = static_cast<uint32_t>(i);
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &infos[count];
    ++count;
  }
  if (count) vkUpdateDescriptorSets(device_.device, count, writes, 0, nullptr);
  return set;
}

}  // namespace gx
