// Device buffers: one allocation each, addressable by device address, mapped
// for their whole life when host-visible.
#include "runtime/vk_runtime.h"

namespace gx {

namespace {

// Turns a size and a memory kind into a Vulkan buffer with its own allocation, bound at offset 0,
// and tears it down again. create_buffer gets property flags from flags_of, a memory type from
// find_type, then allocates, binds, maps where possible and reads the device address. When a step
// fails, the partly filled Buffer goes through destroy_buffer before the error travels on.
// destroy_buffer hands the handles to device.release instead of freeing them itself.
constexpr VkBufferUsageFlags kUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;

constexpr VkMemoryPropertyFlags kHostCoherent =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// `required` must be met or creation fails; `preferred` is tried first and dropped when no type
// offers it.
struct KindFlags {
  VkMemoryPropertyFlags required;
  VkMemoryPropertyFlags preferred;
};

KindFlags flags_of(MemKind kind) {
  switch (kind) {
    case MemKind::Upload: return {kHostCoherent, 0};
    case MemKind::Readback: return {kHostCoherent, VK_MEMORY_PROPERTY_HOST_CACHED_BIT};
    case MemKind::DeviceLocal: break;
  }
  return {0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
}

// Lowest allowed type with `wanted` flags; -1 if none.
int find_type(const VkPhysicalDeviceMemoryProperties& mem, uint32_t allowed,
              VkMemoryPropertyFlags wanted) {
  // The mask has 32 bits, so the bound also keeps the shift below within range.
  for (uint32_t i = 0; i < mem.memoryTypeCount && i < 32; ++i)
    if ((allowed & (1u << i)) && (mem.memoryTypes[i].propertyFlags & wanted) == wanted)
      return static_cast<int>(i);
  return -1;
}

}  // namespace

Buffer create_buffer(Device& device, uint64_t size, MemKind kind, const char* label) {
  Buffer buf;
  // Whole multiples of 16 and at least 16, since Vulkan refuses empty buffers: 0 gives 16, 16
  // stays 16, 17 gives 32.
  const uint64_t rounded = size < 16 ? 16 : (size + 15) / 16 * 16;
  try {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = rounded;
    info.usage = kUsage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult r = vkCreateBuffer(device.device, &info, nullptr, &buf.buffer);
    if (r != VK_SUCCESS) throw_vk(r, label);

    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(device.device, buf.buffer, &req);
    const KindFlags flags = flags_of(kind);
    int type = find_type(device.memory_properties, req.memoryTypeBits, flags.required | flags.preferred);
    // Second try without the preference: Readback, say, settles for coherent memory that is not
    // cached.
    if (type < 0) type = find_type(device.memory_properties, req.memoryTypeBits, flags.required);
    if (type < 0) throw Error(3002, std::string(label) + ": no suitable memory type");

    VkMemoryAllocateFlagsInfo flags_info{};
    flags_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    // Needed because kUsage asks for a device address; memory bound to such a buffer must be
    // allocated with this flag.
    flags_info.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.pNext = &flags_info;
    // The driver's size, which alignment can make larger than `rounded`.
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = static_cast<uint32_t>(type);
    r = vkAllocateMemory(device.device, &alloc, nullptr, &buf.memory);
    if (r != VK_SUCCESS) throw_vk(r, label);

    r = vkBindBufferMemory(device.device, buf.buffer, buf.memory, 0);
    if (r != VK_SUCCESS) throw_vk(r, label);

    // Staging always is, and so is work memory that the host can see as well
    // (integrated GPUs, lavapipe, resizable BAR): transfers then need no
    // staging copy.
    const VkMemoryPropertyFlags type_flags = device.memory_properties.memoryTypes[type].propertyFlags;
    // Both bits are needed: memory that is visible but not coherent stays unmapped.
    if ((type_flags & kHostCoherent) == kHostCoherent) {
      r = vkMapMemory(device.device, buf.memory, 0, VK_WHOLE_SIZE, 0, &buf.mapped);
      if (r != VK_SUCCESS) {
        // Keeps the cleanup from unmapping memory that was never mapped.
        buf.mapped = nullptr;
        throw_vk(r, label);
      }
    }

    VkBufferDeviceAddressInfo address{};
    address.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    address.buffer = buf.buffer;
    // Valid only once memory is bound, hence after vkBindBufferMemory.
    buf.address = vkGetBufferDeviceAddress(device.device, &address);
  } catch (...) {
    destroy_buffer(device, buf);
    throw;
  }
  // Records the rounded size, not the requested one.
  buf.size = rounded;
  return buf;
}

// Safe to repeat: the caller's Buffer is emptied at the end, so a second call finds no handles and
// queues nothing.
void destroy_buffer(Device& device, Buffer& buf) {
  if (buf.buffer || buf.memory) {
    // The handles are captured by value because `buf` is cleared below, possibly before the
    // release runs.
    device.release([&device, b = buf] {
      if (b.mapped) vkUnmapMemory(device.device, b.memory);
      if (b.buffer) vkDestroyBuffer(device.device, b.buffer, nullptr);
      if (b.memory) vkFreeMemory(device.device, b.memory, nullptr);
    });
  }
  buf = Buffer{};
}

}  // namespace gx
