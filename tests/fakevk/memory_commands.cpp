// Buffers and device memory, backed by host memory; device addresses are
// made-up values outside the host's address space.
#include "call.h"
#include "chain.h"
#include "commands.h"

namespace fakevk {

namespace {

// Keeps buffers and memory as records under their device, where a buffer has a size, usage and
// address but no storage, and an allocation owns zeroed host bytes. Binding joins them by storing
// the memory's handle and an offset in the buffer; mapping hands out a pointer into the bytes. A
// caller creates a buffer, asks for its requirements, allocates, and then binds. This one
// alignment governs the reported sizes, the bind offsets and the spacing of addresses, so all
// three change with it.
constexpr VkDeviceSize kAlignment = 256;

// Gives the next multiple of 256: 1 becomes 256, 256 stays, 257 becomes 512, and 0 stays 0. The
// size must leave room for adding 255.
VkDeviceSize round_up(VkDeviceSize size) {
  return (size + kAlignment - 1) / kAlignment * kAlignment;
}

// d.physical is the scenario index stored by vkCreateDevice, so the device list must keep its
// order and length while devices live.
const PhysicalDeviceSpec& spec(Call& c, const Device& d) {
  return c.s.scenario.devices[d.physical];
}

}  // namespace

VkResult vkCreateBuffer(VkDevice device, const VkBufferCreateInfo* info,
                        const VkAllocationCallbacks*, VkBuffer* buffer) {
  Call c("vkCreateBuffer");
  c.handle("device", device)
      .num("size", info->size)
      .hex("usage", info->usage)
      .num("sharing", info->sharingMode)
      .hex("flags", info->flags)
      .num("queue_families", info->queueFamilyIndexCount);
  *buffer = VK_NULL_HANDLE;
  if (c.faulted()) return c.fault();
  const Device* d = c.find(c.s.devices, id(device));
  if (!d) return c.finish(VK_ERROR_UNKNOWN);
  // This check and the two after it only report; the buffer is created all the same.
  if (info->size == 0) c.error("invalid_argument", "reason=size_zero");
  if ((info->usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) && !d->buffer_device_address)
    c.error("feature_not_enabled", "name=bufferDeviceAddress");
  if (info->sharingMode == VK_SHARING_MODE_CONCURRENT && info->queueFamilyIndexCount < 2)
    c.error("invalid_argument", "reason=concurrent_sharing");

  const Handle h = c.s.new_handle();
  Buffer& b = c.s.buffers.live[h];
  b.parent = id(device);
  b.size = info->size;
  b.usage = info->usage;
  // The address is fixed at creation, before any memory is bound. A 300-byte buffer moves
  // next_address on by 512 + 256 = 768.
  b.address = c.s.next_address;
  // A gap after every buffer, so that an address just past its end is nobody's.
  c.s.next_address += round_up(info->size) + kAlignment;
  *buffer = as<VkBuffer>(h);
  c.hex("buffer", h);
  return c.finish(VK_SUCCESS);
}

void vkDestroyBuffer(VkDevice device, VkBuffer buffer, const VkAllocationCallbacks*) {
  Call c("vkDestroyBuffer");
  c.handle("device", device).handle("buffer", buffer);
  // Has to come before destroy(), while the buffer's record still exists.
  c.require_idle(id(buffer));
  c.destroy(c.s.buffers, id(buffer), id(device));
}

void vkGetBufferMemoryRequirements(VkDevice device, VkBuffer buffer, VkMemoryRequirements* out) {
  Call c("vkGetBufferMemoryRequirements");
  c.handle("device", device).handle("buffer", buffer);
  *out = {};
  const Device* d = c.find(c.s.devices, id(device));
  const Buffer* b = d ? c.find(c.s.buffers, id(buffer), id(device)) : nullptr;
  // The caller then sees zeroed requirements.
  if (!b) return;
  *out = {round_up(b->size), kAlignment, spec(c, *d).buffer_type_bits()};
  // The size reported is the rounded one that vkBindBufferMemory also checks, so an allocation of
  // exactly this size fits at offset 0.
  c.num("size", out->size).num("alignment", out->alignment).hex("type_bits", out->memoryTypeBits);
}

VkResult vkAllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                          const VkAllocationCallbacks*, VkDeviceMemory* memory) {
  Call c("vkAllocateMemory");
  const VkMemoryAllocateFlagsInfo* flags = nullptr;
  // Should the chain hold several such structures, the last one visited counts.
  each_chained(info->pNext, [&](const VkBaseInStructure* s) {
    if (s->sType == VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO)
      flags = reinterpret_cast<const VkMemoryAllocateFlagsInfo*>(s);
  });
  c.handle("device", device).num("size", info->allocationSize).num("type", info->memoryTypeIndex);
  c.text("allocate_flags", flags ? hex_text(flags->flags) : "-")
      .text("device_mask", flags ? std::to_string(flags->deviceMask) : "-");
  *memory = VK_NULL_HANDLE;
  if (c.faulted()) return c.fault();
  const Device* d = c.find(c.s.devices, id(device));
  if (!d) return c.finish(VK_ERROR_UNKNOWN);
  const PhysicalDeviceSpec& p = spec(c, *d);
  // Must precede the indexing of p.types below. If both values are bad, the reason given is
  // size_zero.
  if (info->memoryTypeIndex >= p.types.size() || info->allocationSize == 0) {
    c.error("invalid_argument", info->allocationSize ? "reason=memory_type" : "reason=size_zero");
    return c.finish(VK_ERROR_UNKNOWN);
  }
  const bool device_address = flags && (flags->flags & VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT);
  if (device_address && !d->buffer_device_address)
    c.error("feature_not_enabled", "name=bufferDeviceAddress");
  const uint32_t heap = p.types[info->memoryTypeIndex].heapIndex;
  // Compares with what is left of the heap; adding the request to the usage instead could
  // overflow. A heap of 1000 bytes with 600 in use accepts 400 and refuses 401.
  if (info->allocationSize > p.heaps[heap].size - c.s.heap_usage(d->physical, heap))
    return c.finish(VK_ERROR_OUT_OF_DEVICE_MEMORY);
  // Owned from the start and moved into the record once that exists. The zeroing gives memory
  // defined contents before its first write.
  std::unique_ptr<unsigned char, FreeBytes> bytes(
      static_cast<unsigned char*>(std::calloc(1, info->allocationSize)));
  if (!bytes) return c.finish(VK_ERROR_OUT_OF_HOST_MEMORY);

  const Handle h = c.s.new_handle();
  Memory& m = c.s.memories.live[h];
  m.parent = id(device);
  m.size = info->allocationSize;
  m.type = info->memoryTypeIndex;
  m.heap = heap;
  m.device_address = device_address;
  m.bytes = std::move(bytes);
  *memory = as<VkDeviceMemory>(h);
  c.hex("memory", h);
  return c.finish(VK_SUCCESS);
}

void vkFreeMemory(VkDevice device, VkDeviceMemory memory, const VkAllocationCallbacks*) {
  Call c("vkFreeMemory");
  c.handle("device", device).handle("memory", memory);
  c.require_idle(id(memory));
  c.destroy(c.s.memories, id(memory), id(device));
}

VkResult vkBindBufferMemory(VkDevice device, VkBuffer buffer, VkDeviceMemory memory,
                            VkDeviceSize offset) {
  Call c("vkBindBufferMemory");
  c.handle("device", device)
      .handle("buffer", buffer)
      .handle("memory", memory)
      .num("offset", offset);
  if (c.faulted()) return c.fault();
  const Device* d = c.find(c.s.devices, id(device));
  Buffer* b = d ? c.find(c.s.buffers, id(buffer), id(device)) : nullptr;
  const Memory* m = d ? c.find(c.s.memories, id(memory), id(device)) : nullptr;
  if (!b || !m) return c.finish(VK_ERROR_UNKNOWN);
  // A nonzero memory handle means bound. A second bind is refused and the first one stays in
  // place.
  if (b->memory) {
    c.error("already_bound", "buffer=" + hex_text(id(buffer)));
    return c.finish(VK_ERROR_UNKNOWN);
  }
  // The offset is compared with the size before the subtraction, which would otherwise wrap. In
  // 1024 bytes, a 300-byte buffer counts as 512: offset 512 fits, 768 leaves too little, and 100
  // is misaligned.
  if (offset % kAlignment || offset > m->size || round_up(b->size) > m->size - offset) {
    c.error("bind_out_of_bounds", "memory_size=" + std::to_string(m->size));
    return c.finish(VK_ERROR_UNKNOWN);
  }
  // Unlike the checks above, this one and the next report the misuse and let the bind go through.
  if (!(spec(c, *d).buffer_type_bits() & (1u << m->type)))
    c.error("invalid_argument", "reason=memory_type_not_allowed");
  if ((b->usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) && !m->device_address)
    c.error("invalid_argument", "reason=memory_without_device_address");
  b->memory = id(memory);
  b->memory_offset = offset;
  return c.finish(VK_SUCCESS);
}

VkResult vkMapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size,
                     VkMemoryMapFlags flags, void** data) {
  Call c("vkMapMemory");
  c.handle("device", device)
      .handle("memory", memory)
      .num("offset", offset)
      .text("size", size == VK_WHOLE_SIZE ? "whole" : std::to_string(size))
      .hex("flags", flags);
  *data = nullptr;
  if (c.faulted()) return c.fault();
  Memory* m = c.find(c.s.memories, id(memory), id(device));
  if (!m) return c.finish(VK_ERROR_MEMORY_MAP_FAILED);
  const Device& d = c.s.devices.live[m->parent];
  if (!(spec(c, d).types[m->type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
    c.error("not_host_visible", "type=" + std::to_string(m->type));
    return c.finish(VK_ERROR_MEMORY_MAP_FAILED);
  }
  if (m->mapped) {
    c.error("already_mapped");
    return c.finish(VK_ERROR_MEMORY_MAP_FAILED);
  }
  // The subtraction is reached only when offset is below the size. With 1024 bytes and offset
  // 1000, size 24 or VK_WHOLE_SIZE passes while 25 and 0 fail; offset 1024 fails for any size.
  if (offset >= m->size || (size != VK_WHOLE_SIZE && (size == 0 || size > m->size - offset))) {
    c.error("invalid_argument", "reason=map_out_of_bounds");
    return c.finish(VK_ERROR_MEMORY_MAP_FAILED);
  }
  // Set after the last check, so a refused map changes nothing.
  m->mapped = true;
  *data = m->bytes.get() + offset;
  return c.finish(VK_SUCCESS);
}

void vkUnmapMemory(VkDevice device, VkDeviceMemory memory) {
  Call c("vkUnmapMemory");
  c.handle("device", device).handle("memory", memory);
  Memory* m = c.find(c.s.memories, id(memory), id(device));
  // Unmapping memory that is not mapped is reported and has no other effect.
  if (m && !m->mapped) c.error("not_mapped");
  if (m) m->mapped = false;
}

VkDeviceAddress vkGetBufferDeviceAddress(VkDevice device, const VkBufferDeviceAddressInfo* info) {
  Call c("vkGetBufferDeviceAddress");
  c.handle("device", device).handle("buffer", info->buffer);
  const Device* d = c.find(c.s.devices, id(device));
  const Buffer* b = d ? c.find(c.s.buffers, id(info->buffer), id(device)) : nullptr;
  if (!b) return 0;
  // None of these three reports holds the address back, since it has been known since creation.
  if (!d->buffer_device_address) c.error("feature_not_enabled", "name=bufferDeviceAddress");
  if (!(b->usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT))
    c.error("invalid_argument", "reason=usage_without_device_address");
  if (!b->memory) c.error("not_bound", "buffer=" + hex_text(id(info->buffer)));
  c.hex("address", b->address);
  return b->address;
}

}  // namespace fakevk
