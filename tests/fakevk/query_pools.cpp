// Timestamp query pools and their results; the queries are reset and written
// by commands run at vkQueueSubmit.
#include <cstring>

#include "call.h"
#include "commands.h"

namespace fakevk {

// Creates, destroys and reads pools that hold a state and a value for each query. Each entry point
// opens a Call and records its arguments before it looks up handles. Creation leaves queries
// Unreset; commands run at vkQueueSubmit move them to Reset and then to Written, and
// vkGetQueryPoolResults copies out only Written ones.
VkResult vkCreateQueryPool(VkDevice device, const VkQueryPoolCreateInfo* info,
                           const VkAllocationCallbacks*, VkQueryPool* pool) {
  Call c("vkCreateQueryPool");
  c.handle("device", device)
      .num("type", info->queryType)
      .num("count", info->queryCount)
      .hex("flags", info->flags);
  *pool = VK_NULL_HANDLE;
  // The output is already VK_NULL_HANDLE here, so no early return leaves the caller with a stale
  // handle.
  if (c.faulted()) return c.fault();
  if (!c.find(c.s.devices, id(device))) return c.finish(VK_ERROR_UNKNOWN);
  if (info->queryType != VK_QUERY_TYPE_TIMESTAMP) c.error("invalid_argument", "reason=query_type");
  if (info->queryCount == 0) c.error("invalid_argument", "reason=query_count");
  const Handle h = c.s.new_handle();
  QueryPool& created = c.s.query_pools.live[h];
  created.parent = id(device);
  // Unreset is not Reset: a timestamp is accepted only on a Reset query, so a new pool needs a
  // reset command first.
  created.state.assign(info->queryCount, Query::Unreset);
  created.values.assign(info->queryCount, 0);
  *pool = as<VkQueryPool>(h);
  c.hex("pool", h);
  return c.finish(VK_SUCCESS);
}

void vkDestroyQueryPool(VkDevice device, VkQueryPool pool, const VkAllocationCallbacks*) {
  Call c("vkDestroyQueryPool");
  c.handle("device", device).handle("pool", pool);
  // A submission adds the pool to its fence's uses, so this has to look at the handle before
  // destroy removes it.
  c.require_idle(id(pool));
  c.destroy(c.s.query_pools, id(pool), id(device));
}

// A query nothing wrote since its reset is unavailable: VK_NOT_READY, and with
// VK_QUERY_RESULT_WAIT_BIT a wait that would never end (query_not_written).
VkResult vkGetQueryPoolResults(VkDevice device, VkQueryPool pool, uint32_t first, uint32_t count,
                               size_t data_size, void* data, VkDeviceSize stride,
                               VkQueryResultFlags flags) {
  Call c("vkGetQueryPoolResults");
  c.handle("device", device)
      .handle("pool", pool)
      .num("first", first)
      .num("count", count)
      .num("data_size", data_size)
      .num("stride", stride)
      .hex("flags", flags);
  if (c.faulted()) return c.fault();
  const QueryPool* p = c.find(c.s.query_pools, id(pool), id(device));
  if (!p) return c.finish(VK_ERROR_UNKNOWN);
  const size_t size = (flags & VK_QUERY_RESULT_64_BIT) ? 8 : 4;
  // The zero test comes first because count - 1 would wrap, and first is checked before it is
  // subtracted. The last result needs no padding: 3 results of 8 bytes at stride 16 need 2 * 16 +
  // 8 = 40 bytes.
  if (count == 0 || first > p->state.size() || count > p->state.size() - first ||
      stride < size || stride % size || data_size < (count - 1) * stride + size) {
    c.error("invalid_argument", "reason=query_results");
    return c.finish(VK_ERROR_UNKNOWN);
  }
  VkResult result = VK_SUCCESS;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t q = first + i;
    if (p->state[q] != Query::Written) {
      // The result is still VK_SUCCESS only at the first missing query, so a call reports this
      // error once.
      if ((flags & VK_QUERY_RESULT_WAIT_BIT) && result == VK_SUCCESS)
        c.error("query_not_written", "query=" + std::to_string(q));
      // The loop goes on, so later written queries are still copied, while this query's slot in
      // data stays untouched.
      result = VK_NOT_READY;
      continue;
    }
    const uint64_t value = p->values[q];
    // Keeps the low 32 bits, so 0x100000005 reads as 5.
    const uint32_t narrow = static_cast<uint32_t>(value);
    std::memcpy(static_cast<char*>(data) + i * stride, size == 8 ? static_cast<const void*>(&value)
                                                                 : static_cast<const void*>(&narrow),
                size);
  }
  return c.finish(result);
}

}  // namespace fakevk
