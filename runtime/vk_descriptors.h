// The descriptor sets of one stream's generated dispatches.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/vk_runtime.h"

namespace gx {

// Sets in a stream's first descriptor pool; each further pool holds twice the
// sets of the one before, up to kLargestPoolSets.
constexpr uint32_t kFirstPoolSets = 64;
constexpr uint32_t kLargestPoolSets = kFirstPoolSets << 10;

// Sets of the device's generated layout, taken from pools that the stream
// keeps across its recordings: one set per dispatch, all handed back at once.
class DescriptorSets {
 public:
  explicit DescriptorSets(Device& device) : device_(device) {}
  // The pools go through Device::release, after any pending work.
  ~DescriptorSets();
  DescriptorSets(const DescriptorSets&) = delete;
  DescriptorSets& operator=(const DescriptorSets&) = delete;

  // Hands back every set taken; only once no submission can still read them.
  void reset();
  // A set with binding i written to the whole of *buffers[i] (null: left
  // unwritten), valid until the next reset. Checks the buffers first.
  VkDescriptorSet bind(const BoundBuffers& buffers);

  const std::vector<VkDescriptorPool>& pools() const { return pools_; }

 private:
  VkDescriptorSet allocate();

  Device& device_;
  std::vector<VkDescriptorPool> pools_;
  size_t current_ = 0;  // the pool sets are taken from
  uint32_t taken_ = 0;  // sets taken from it since the reset
};

}  // namespace gx
