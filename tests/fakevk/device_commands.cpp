// The logical device, its queues and fences.
#include "call.h"
#include "commands.h"

namespace fakevk {

namespace {

// Keeps the device, queue and fence side of the shared state c.s. Each command opens a Call that
// logs its arguments; those returning a VkResult ask faulted() before they change an object and
// leave through fault() or finish(). Copies have already run at submit, so a wait is bookkeeping:
// a device's in_flight map, keyed by fence handle, takes a fence's uses when a wait on it fails,
// and a later successful wait or an idle call removes them.
std::vector<std::string> fence_list(uint32_t count, const VkFence* fences) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(hex_text(id(fences[i])));
  return out;
}

}  // namespace

void vkDestroyDevice(VkDevice device, const VkAllocationCallbacks*) {
  Call c("vkDestroyDevice");
  c.handle("device", device);
  if (!device || !c.find(c.s.devices, id(device))) return;
  // Neither live children nor pending work stops the destroy: both are logged as errors and the
  // device still goes.
  if (const int n = c.s.children(id(device)))
    c.error("live_children", "count=" + std::to_string(n));
  if (!c.s.devices.live[id(device)].in_flight.empty()) c.error("in_use", "reason=pending_work");
  // The queue table is separate from the device, so its entries must go while the device's own map
  // can still be walked.
  for (const auto& [key, queue] : c.s.devices.live[id(device)].queues) c.s.queues.erase(queue);
  c.destroy(c.s.devices, id(device), 0);
}

void vkGetDeviceQueue(VkDevice device, uint32_t family, uint32_t index, VkQueue* queue) {
  Call c("vkGetDeviceQueue");
  c.handle("device", device).num("family", family).num("index", index);
  *queue = VK_NULL_HANDLE;
  Device* d = c.find(c.s.devices, id(device));
  if (!d) return;
  // Only family and index pairs stored with the device are served; for others *queue stays null.
  auto it = d->queues.find({family, index});
  if (it == d->queues.end()) return c.error("invalid_argument", "reason=queue_not_created");
  *queue = as<VkQueue>(it->second);
  c.hex("queue", it->second);
}

VkResult vkDeviceWaitIdle(VkDevice device) {
  Call c("vkDeviceWaitIdle");
  c.handle("device", device);
  if (c.faulted()) return c.fault();
  Device* d = c.find(c.s.devices, id(device));
  if (!d) return c.finish(VK_ERROR_UNKNOWN);
  // Drops the entries of all fences at once, which ends every in_use condition on this device.
  d->in_flight.clear();
  return c.finish(VK_SUCCESS);
}

VkResult vkQueueWaitIdle(VkQueue queue) {
  Call c("vkQueueWaitIdle");
  c.handle("queue", queue);
  if (c.faulted()) return c.fault();
  auto q = c.s.queues.find(id(queue));
  if (q == c.s.queues.end()) {
    c.unknown_handle("queue", id(queue));
    return c.finish(VK_ERROR_UNKNOWN);
  }
  // One queue per device here, so an idle queue is an idle device.
  c.s.devices.live[q->second.device].in_flight.clear();
  return c.finish(VK_SUCCESS);
}

VkResult vkCreateFence(VkDevice device, const VkFenceCreateInfo* info, const VkAllocationCallbacks*,
                       VkFence* fence) {
  Call c("vkCreateFence");
  c.handle("device", device).hex("flags", info->flags);
  *fence = VK_NULL_HANDLE;
  if (c.faulted()) return c.fault();
  if (!c.find(c.s.devices, id(device))) return c.finish(VK_ERROR_UNKNOWN);
  const Handle h = c.s.new_handle();
  // With VK_FENCE_CREATE_SIGNALED_BIT a wait succeeds without any submit.
  c.s.fences.live[h] = {id(device), (info->flags & VK_FENCE_CREATE_SIGNALED_BIT) != 0, {}};
  *fence = as<VkFence>(h);
  c.hex("fence", h);
  return c.finish(VK_SUCCESS);
}

void vkDestroyFence(VkDevice device, VkFence fence, const VkAllocationCallbacks*) {
  Call c("vkDestroyFence");
  c.handle("device", device).handle("fence", fence);
  c.require_idle(id(fence));
  c.destroy(c.s.fences, id(fence), id(device));
}

VkResult vkResetFences(VkDevice device, uint32_t count, const VkFence* fences) {
  Call c("vkResetFences");
  c.handle("device", device).text("fences", join(fence_list(count, fences)));
  if (c.faulted()) return c.fault();
  for (uint32_t i = 0; i < count; ++i) {
    c.require_idle(id(fences[i]));
    // An in_use report does not prevent the reset, and a bad handle does not stop the remaining
    // fences.
    if (Fence* f = c.find(c.s.fences, id(fences[i]), id(device))) f->signalled = false;
  }
  return c.finish(VK_SUCCESS);
}

// Work runs at submit, so an unsignalled fence would never signal: with an
// endless timeout a real driver would hang here. A wait that fails leaves its
// submissions running (in flight) until the queue or the device is idle.
VkResult vkWaitForFences(VkDevice device, uint32_t count, const VkFence* fences, VkBool32 wait_all,
                         uint64_t timeout) {
  Call c("vkWaitForFences");
  c.handle("device", device)
      .text("fences", join(fence_list(count, fences)))
      .num("wait_all", wait_all)
      .hex("timeout", timeout);
  Device* d = c.find(c.s.devices, id(device));
  if (c.faulted()) {
    // Runs before the loop so that a fault which loses the device already shows in d->lost; a lost
    // device keeps no work in flight.
    const VkResult r = c.fault();
    for (uint32_t i = 0; d && !d->lost && i < count; ++i)
      if (const Fence* f = c.find(c.s.fences, id(fences[i]), id(device)))
        if (f->signalled) d->in_flight[id(fences[i])] = f->uses;
    return r;
  }
  uint32_t signalled = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const Fence* f = c.find(c.s.fences, id(fences[i]), id(device));
    // An unknown fence adds 0, so with wait_all and two handles, one of them bad, 1 == 2 fails and
    // the wait times out.
    signalled += f && f->signalled;
  }
  if (wait_all ? signalled == count : signalled > 0) {
    for (uint32_t i = 0; d && i < count; ++i) d->in_flight.erase(id(fences[i]));
    return c.finish(VK_SUCCESS);
  }
  // A finite timeout is an ordinary VK_TIMEOUT; only the endless one is logged as a use error.
  if (timeout == UINT64_MAX) c.error("wait_never_signals");
  return c.finish(VK_TIMEOUT);
}

}  // namespace fakevk
