// Pipeline caches: the data is a VkPipelineCacheHeaderVersionOne of the
// device followed by one 8-byte key per pipeline made through the cache.
// Initial data with another device's header is ignored, as drivers do; data
// with this device's header that fakevk did not write is a use error.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "call.h"
#include "commands.h"

namespace fakevk {

namespace {

// The struct has no padding and is 32 bytes. vkCreatePipelineCache compares it whole with memcmp,
// so every field set here decides whether saved data is accepted; changing a scenario's cache_uuid
// turns older data into another device's.
VkPipelineCacheHeaderVersionOne header_of(const State& s, const Device& d) {
  VkPipelineCacheHeaderVersionOne h{};
  h.headerSize = sizeof h;
  h.headerVersion = VK_PIPELINE_CACHE_HEADER_VERSION_ONE;
  h.vendorID = kVendorId;
  h.deviceID = device_id(d.physical);
  const uint8_t* uuid = s.scenario.devices[d.physical].cache_uuid;
  std::copy(uuid, uuid + VK_UUID_SIZE, h.pipelineCacheUUID);
  return h;
}

// Scripted data replaces the header and keys altogether, even when it is empty. Otherwise a cache
// with three keys yields 32 + 3 * 8 = 56 bytes, in the layout that vkCreatePipelineCache reads
// back.
std::vector<unsigned char> data_of(const State& s, const Device& d, const PipelineCache& cache) {
  std::vector<unsigned char> out = s.scenario.cache_data;
  if (!s.scenario.cache_data_scripted) {
    const VkPipelineCacheHeaderVersionOne h = header_of(s, d);
    out.resize(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    for (uint64_t key : cache.keys) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(&key);
      out.insert(out.end(), bytes, bytes + sizeof key);
    }
  }
  // Pads with zero bytes at the end, scripted data included; data already long enough is left
  // alone.
  if (out.size() < s.scenario.cache_data_min_size) out.resize(s.scenario.cache_data_min_size);
  return out;
}

}  // namespace

VkResult vkCreatePipelineCache(VkDevice device, const VkPipelineCacheCreateInfo* info,
                               const VkAllocationCallbacks*, VkPipelineCache* cache) {
  Call c("vkCreatePipelineCache");
  const size_t size = info->initialDataSize;
  const auto* data = static_cast<const unsigned char*>(info->pInitialData);
  c.handle("device", device)
      .hex("flags", info->flags)
      .num("initial_size", size)
      .hex("initial_hash", data ? fakevk_hash(data, size) : 0);
  *cache = VK_NULL_HANDLE;
  if (c.faulted()) return c.fault();
  const Device* d = c.find(c.s.devices, id(device));
  if (!d) return c.finish(VK_ERROR_UNKNOWN);
  // Must come before the memcmp, which would read through the null pointer when size is 32 or
  // more.
  if (size && !data) {
    c.error("invalid_argument", "reason=initial_data");
    return c.finish(VK_ERROR_UNKNOWN);
  }
  PipelineCache made{id(device), {}};
  const VkPipelineCacheHeaderVersionOne own = header_of(c.s, *d);
  // The size test comes first so that memcmp does not read past short data. Data that does not
  // match leaves the cache empty and the call still succeeds.
  const bool accepted = size >= sizeof own && std::memcmp(data, &own, sizeof own) == 0;
  if (accepted && (size - sizeof own) % sizeof(uint64_t) != 0)
    c.error("invalid_argument", "reason=initial_data");
  // Stops at the last whole key: 52 bytes hold two keys and 4 spare bytes, which are reported
  // above but do not fail the call. memcpy is used because the caller's data need not be aligned.
  for (size_t at = sizeof own; accepted && at + sizeof(uint64_t) <= size; at += sizeof(uint64_t)) {
    uint64_t key = 0;
    std::memcpy(&key, data + at, sizeof key);
    made.keys.insert(key);
  }
  const Handle h = c.s.new_handle();
  c.s.pipeline_caches.live[h] = std::move(made);
  *cache = as<VkPipelineCache>(h);
  c.num("accepted", accepted).hex("cache", h);
  return c.finish(VK_SUCCESS);
}

void vkDestroyPipelineCache(VkDevice device, VkPipelineCache cache, const VkAllocationCallbacks*) {
  Call c("vkDestroyPipelineCache");
  c.handle("device", device).handle("cache", cache);
  c.destroy(c.s.pipeline_caches, id(cache), id(device));
}

VkResult vkGetPipelineCacheData(VkDevice device, VkPipelineCache cache, size_t* size,
                                void* data) {
  Call c("vkGetPipelineCacheData");
  c.handle("device", device).handle("cache", cache).num("size", data ? *size : 0);
  if (c.faulted()) return c.fault();
  const Device* d = c.find(c.s.devices, id(device));
  const PipelineCache* kept = d ? c.find(c.s.pipeline_caches, id(cache), id(device)) : nullptr;
  if (!kept) return c.finish(VK_ERROR_UNKNOWN);
  // The delay applies to the size query as well as to the copy, so the usual pair of calls waits
  // twice.
  if (c.s.scenario.cache_data_delay_ms)
    std::this_thread::sleep_for(std::chrono::milliseconds(c.s.scenario.cache_data_delay_ms));
  const std::vector<unsigned char> all = data_of(c.s, *d, *kept);
  if (!data) {
    *size = all.size();
    c.num("data_size", all.size());
    return c.finish(VK_SUCCESS);
  }
  // A short buffer gets a prefix and VK_INCOMPLETE: with 56 bytes of data and *size 40, 40 bytes
  // are copied and *size stays 40. The cut may fall anywhere, even inside a key.
  const size_t n = std::min(*size, all.size());
  std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), static_cast<unsigned char*>(data));
  *size = n;
  c.num("data_size", n).hex("data_hash", fakevk_hash(all.data(), n));
  return c.finish(n < all.size() ? VK_INCOMPLETE : VK_SUCCESS);
}

}  // namespace fakevk
