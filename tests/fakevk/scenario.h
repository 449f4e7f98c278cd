// What a scenario scripts: the implementation's version, extensions, layers,
// missing commands, faults and its physical devices.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <set>
#include <string>
#include <vector>

namespace fakevk {

struct Fault {
  std::string command;
  int occurrence = 0;  // 1-based call number; 0 = every call
  VkResult result = VK_SUCCESS;
};

struct Budget {
  bool scripted = false;
  VkDeviceSize budget = 0;
  VkDeviceSize usage = 0;
};

// Member initialisers are the default "Fake GPU".
struct PhysicalDeviceSpec {
  std::string name = "Fake GPU";
  VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  uint32_t api_version = VK_API_VERSION_1_3;
  uint32_t max_invocations = 1024;
  uint32_t max_group_size[3] = {1024, 1024, 64};
  uint32_t max_push = 256;
  uint32_t max_shared = 32768;
  uint32_t max_storage_range = 1u << 27;
  bool float64 = true;
  bool int64 = true;
  bool buffer_device_address = true;
  float timestamp_period = 1.0f;  // nanoseconds per tick
  bool timestamp_compute_and_graphics = true;
  uint64_t clock_start = 0;  // ticks of a new device's clock
  std::vector<VkQueueFamilyProperties> queues = {
      {VK_QUEUE_COMPUTE_BIT | VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT, 1, 64, {1, 1, 1}}};
  std::vector<VkMemoryHeap> heaps = {{8ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT},
                                     {16ull << 30, 0}};
  std::vector<VkMemoryType> types = {
      {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0},
      {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 1},
      {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
           VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
       1}};
  bool memory_type_bits_scripted = false;
  uint32_t memory_type_bits = 0;
  std::vector<std::string> extensions;
  std::vector<Budget> budgets;  // indexed by heap; missing entries are not scripted
  uint32_t driver_version = 1;
  uint8_t cache_uuid[VK_UUID_SIZE] = {'f', 'a', 'k', 'e', 'v', 'k'};

  // The default lists are replaced by the first scripted entry.
  bool queues_scripted = false;
  bool heaps_scripted = false;
  bool types_scripted = false;

  uint32_t buffer_type_bits() const {
    return memory_type_bits_scripted ? memory_type_bits
                                     : static_cast<uint32_t>((1ull << types.size()) - 1);
  }
};

struct Scenario {
  uint32_t loader_version = VK_API_VERSION_1_3;
  std::vector<std::string> instance_extensions;
  std::vector<std::string> layers;
  std::set<std::string> missing;  // `loader absent` adds vkEnumerateInstanceVersion
  std::vector<Fault> faults;
  std::vector<PhysicalDeviceSpec> devices;
  // Bytes that the coming downloads deliver in place of the copied ones, in
  // order; each is taken off the front when delivered.
  std::vector<std::vector<unsigned char>> downloads;
  // What vkGetPipelineCacheData returns in place of the cache's own data.
  bool cache_data_scripted = false;
  std::vector<unsigned char> cache_data;
  // The least size of that data (made up with zero bytes), and how long
  // each vkGetPipelineCacheData call takes.
  size_t cache_data_min_size = 0;
  unsigned cache_data_delay_ms = 0;
};

// Parses scenario text; without device lines (and no no_devices) the default
// device is added. On failure returns the 1-based line and sets error.
int parse_scenario(const char* text, Scenario& out, std::string& error);

}  // namespace fakevk
