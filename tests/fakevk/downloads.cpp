// Copies into host-visible memory that deliver the scenario's bytes.
#include "downloads.h"

#include <cstring>

namespace fakevk {

namespace {

// Replaces the bytes of a copy into host-visible memory with the next ones the scenario scripts.
// host_visible follows the buffer to its memory, device and memory type, and a broken link counts
// as not visible. deliver_download then spreads the bytes over the destination regions, or returns
// false.
bool host_visible(const State& s, Handle buffer) {
  const auto b = s.buffers.live.find(buffer);
  if (b == s.buffers.live.end()) return false;
  const auto m = s.memories.live.find(b->second.memory);
  if (m == s.memories.live.end()) return false;
  const auto d = s.devices.live.find(m->second.parent);
  if (d == s.devices.live.end()) return false;
  const auto& types = s.scenario.devices[d->second.physical].types;
  return m->second.type < types.size() &&
         (types[m->second.type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
}

}  // namespace

bool deliver_download(Call& c, const Copy& copy, unsigned char* to) {
  auto& pending = c.s.scenario.downloads;
  if (pending.empty() || !host_visible(c.s, copy.dst)) return false;
  const std::vector<unsigned char> bytes = std::move(pending.front());
  // Used up before the size check, so a refused entry is not offered to the next download.
  pending.erase(pending.begin());
  VkDeviceSize copied = 0;
  for (const VkBufferCopy& r : copy.regions) copied += r.size;
  if (bytes.size() != copied) {
    c.error("download_size",
            "scripted=" + std::to_string(bytes.size()) + " copied=" + std::to_string(copied));
    return false;
  }
  // Regions of 8 and 4 bytes take scripted bytes 0 to 7 and 8 to 11.
  size_t at = 0;
  for (const VkBufferCopy& r : copy.regions) {
    std::memcpy(to + r.dstOffset, bytes.data() + at, r.size);
    at += r.size;
  }
  return true;
}

}  // namespace fakevk
