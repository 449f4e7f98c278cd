// Physical device selection, logical device creation and the process-wide device.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/vk_internal.h"
#include "runtime/vk_table.h"

namespace gx {

namespace {

// Null until a device has been fully initialised, and again after drop_device. Read and written
// only with g_init_mutex held.
Device* g_device = nullptr;
std::mutex g_init_mutex;

// The verdict on one physical device; empty reason = suitable.
struct Candidate {
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  int queue_family = 0;
  bool has_int64 = false;
  bool has_fp64 = false;
  // Stays 0 for a rejected device as well as for a CPU one.
  int score = 0;
  uint64_t local_heap_bytes = 0;
  std::string reason;
};

// Ranks device types for automatic choice. The 0 of a CPU implementation is special: choose skips
// it unless the environment variable names it, while an unrecognised type can still win with 1.
int type_score(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 0;
    default: return 1;
  }
}

// The size of the largest single device-local heap, not the sum of them; 0 when there is none.
uint64_t largest_local_heap(const VkPhysicalDeviceMemoryProperties& mem) {
  uint64_t best = 0;
  for (uint32_t i = 0; i < mem.memoryHeapCount; ++i)
    if ((mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) && mem.memoryHeaps[i].size > best)
      best = mem.memoryHeaps[i].size;
  return best;
}

// Returns the reason the device is unsuitable, or "" (filling c).
std::string judge_requirements(Candidate& c) {
  // This must come first: the feature structure chained below belongs to Vulkan 1.2, and an older
  // device cannot be asked for it.
  if (c.properties.apiVersion < VK_API_VERSION_1_2) return "Vulkan 1.2 is required";

  VkPhysicalDeviceVulkan12Features f12{};
  f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  VkPhysicalDeviceFeatures2 f2{};
  f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  f2.pNext = &f12;
  vkGetPhysicalDeviceFeatures2(c.physical, &f2);
  c.has_int64 = f2.features.shaderInt64 == VK_TRUE;
  // With the variable set to 1, the device counts as lacking fp64 throughout: in the ranking, in
  // the features enabled and in Device::has_fp64.
  c.has_fp64 = f2.features.shaderFloat64 == VK_TRUE && !env_is_one("VORN_VULKAN_NO_FP64");
  // A hard requirement, because create_logical_device enables this feature without a condition.
  if (f12.bufferDeviceAddress == VK_FALSE) return "GPU without bufferDeviceAddress";

  const VkPhysicalDeviceLimits& l = c.properties.limits;
  // The 128 bytes of push constants are what the pipeline layout in create_logical_device
  // declares. The two floors of 256 also mean that max_workgroup_threads is at least 256.
  if (l.maxComputeWorkGroupInvocations < 256 || l.maxComputeWorkGroupSize[0] < 256 ||
      l.maxComputeWorkGroupSize[1] < 16 || l.maxPushConstantsSize < 128 ||
      l.maxComputeSharedMemorySize < 16384)
    return "insufficient compute limits";

  uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(c.physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(c.physical, &count, families.data());
  families.resize(count);
  // Picks the first compute family that also does graphics, else the first compute family. With
  // family 0 compute only and families 1 and 2 both graphics and compute, 1 replaces 0 and 2
  // changes nothing.
  int chosen = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const VkQueueFamilyProperties& q = families[i];
    if (!(q.queueFlags & VK_QUEUE_COMPUTE_BIT) || q.queueCount == 0) continue;
    const bool graphics = q.queueFlags & VK_QUEUE_GRAPHICS_BIT;
    if (chosen < 0 || (graphics && !(families[chosen].queueFlags & VK_QUEUE_GRAPHICS_BIT)))
      chosen = static_cast<int>(i);
  }
  if (chosen < 0) return "no compute queue";
  c.queue_family = chosen;
  return "";
}

Candidate judge(VkPhysicalDevice physical) {
  Candidate c;
  c.physical = physical;
  vkGetPhysicalDeviceProperties(physical, &c.properties);
  c.reason = judge_requirements(c);
  // Heap size and score are filled for suitable devices only; the properties are kept for rejected
  // ones too, since the error messages need the name.
  if (c.reason.empty()) {
    VkPhysicalDeviceMemoryProperties mem{};
    vkGetPhysicalDeviceMemoryProperties(physical, &mem);
    c.local_heap_bytes = largest_local_heap(mem);
    c.score = type_score(c.properties.deviceType);
  }
  return c;
}

// Type decides first, then fp64, then local memory: of two discrete GPUs, the one with fp64 wins
// even with a smaller heap. A full tie returns false, so the device enumerated earlier is kept.
bool better(const Candidate& a, const Candidate& best) {
  if (a.score != best.score) return a.score > best.score;
  if (a.has_fp64 != best.has_fp64) return a.has_fp64;
  return a.local_heap_bytes > best.local_heap_bytes;
}

// The result refers to an element of candidates, which must outlive its use. An index from the
// environment bypasses the ranking and can select a CPU device, but not an unsuitable one: that
// throws instead of falling back to another device.
const Candidate& choose(const std::vector<Candidate>& candidates) {
  const char* env = std::getenv("VORN_VULKAN_DEVICE");
  if (env && *env) {
    // Read as atoi would (blanks, a sign, digits, the rest ignored), but a number
    // too large for int is out of range instead of wrapping round to an index.
    errno = 0;
    // Text without leading digits reads as 0 and so selects the first device; an empty value
    // counts as unset.
    const long index = std::strtol(env, nullptr, 10);
    // With two candidates, "1" selects the second, while "2" and "-1" throw.
    if (errno == ERANGE || index < 0 || static_cast<unsigned long>(index) >= candidates.size())
      throw Error(-40, "VORN_VULKAN_DEVICE index out of range");
    const Candidate& c = candidates[static_cast<size_t>(index)];
    if (!c.reason.empty()) throw Error(-41, std::string(c.properties.deviceName) + ": " + c.reason);
    return c;
  }
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    if (!c.reason.empty() || c.score <= 0) continue;
    if (!best || better(c, *best)) best = &c;
  }
  if (best) return *best;
  // Every device is named with its index and why it was not chosen: the
  // rejected ones with their reason, a CPU implementation with the variable
  // that chooses it.
  std::string message = "No suitable Vulkan GPU";
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    const std::string index = std::to_string(i);
    const std::string why =
        c.reason.empty() ? "CPU device, used only when chosen with VORN_VULKAN_DEVICE=" + index
                         : c.reason;
    message += "; #" + index + " " + c.properties.deviceName + ": " + why;
  }
  throw Error(-41, message);
}

// Keeps the order of enumeration, since a position in this list is the index that
// VORN_VULKAN_DEVICE takes and the error message prints.
std::vector<Candidate> judge_all(VkInstance instance) {
  uint32_t count = 0;
  VkResult r = vkEnumeratePhysicalDevices(instance, &count, nullptr);
  if (r != VK_SUCCESS) throw_vk(r, "vkEnumeratePhysicalDevices");
  if (count == 0) throw Error(-40, "No Vulkan device");
  std::vector<VkPhysicalDevice> handles(count);
  r = vkEnumeratePhysicalDevices(instance, &count, handles.data());
  if (r != VK_SUCCESS) throw_vk(r, "vkEnumeratePhysicalDevices");
  // The second call may report fewer devices than the first. If it finds more, it returns
  // VK_INCOMPLETE, which the check above turns into an error.
  handles.resize(count);
  std::vector<Candidate> candidates;
  for (VkPhysicalDevice h : handles) candidates.push_back(judge(h));
  return candidates;
}

// Extensions to enable; notes VK_EXT_memory_budget without enabling it.
std::vector<const char*> device_extensions(Device& d) {
  static constexpr const char* kPortabilitySubset = "VK_KHR_portability_subset";
  std::vector<const char*> enabled;
  uint32_t count = 0;
  // A failed query counts as no extensions: device creation goes on, and memory_info then has no
  // budget to report.
  if (vkEnumerateDeviceExtensionProperties(d.physical, nullptr, &count, nullptr) != VK_SUCCESS ||
      count == 0)
    return enabled;
  std::vector<VkExtensionProperties> props(count);
  if (vkEnumerateDeviceExtensionProperties(d.physical, nullptr, &count, props.data()) != VK_SUCCESS)
    return enabled;
  props.resize(count);
  for (const VkExtensionProperties& p : props) {
    // Vulkan requires this extension to be enabled on any device that advertises it.
    if (std::strcmp(p.extensionName, kPortabilitySubset) == 0) enabled.push_back(kPortabilitySubset);
    if (std::strcmp(p.extensionName, "VK_EXT_memory_budget") == 0) d.has_memory_budget = true;
  }
  return enabled;
}

void create_logical_device(Device& d, bool has_int64) {
  const std::vector<const char*> extensions = device_extensions(d);

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = d.queue_family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;

  VkPhysicalDeviceVulkan12Features f12{};
  f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  f12.bufferDeviceAddress = VK_TRUE;
  VkPhysicalDeviceFeatures2 f2{};
  f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  f2.pNext = &f12;
  // Optional features are requested only where the device reported them, because vkCreateDevice
  // fails on an unsupported one.
  f2.features.shaderFloat64 = d.has_fp64 ? VK_TRUE : VK_FALSE;
  f2.features.shaderInt64 = has_int64 ? VK_TRUE : VK_FALSE;

  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.pNext = &f2;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();

  VkResult r = vkCreateDevice(d.physical, &info, nullptr, &d.device);
  if (r != VK_SUCCESS) throw_vk(r, "vkCreateDevice");

  const VkDevice device = d.device;
  // Device-level commands are looked up through the new device, so this has to come before
  // vkGetDeviceQueue and every other call that takes the device or its queue.
  fetch_commands(CommandGroup::Device,
                 [device](const char* name) { return vkGetDeviceProcAddr(device, name); },
                 "Missing Vulkan device function ");
  vkGetDeviceQueue(d.device, d.queue_family, 0, &d.queue);

  // This layout has no descriptor sets: its kernels receive their parameters in these 128 bytes
  // alone.
  VkPushConstantRange range{};
  range.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  range.offset = 0;
  range.size = 128;
  VkPipelineLayoutCreateInfo layout{};
  layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout.pushConstantRangeCount = 1;
  layout.pPushConstantRanges = &range;
  r = vkCreatePipelineLayout(d.device, &layout, nullptr, &d.pipeline_layout);
  if (r != VK_SUCCESS) throw_vk(r, "vkCreatePipelineLayout");
}

// The layout of every generated kernel: its buffers as storage-buffer
// bindings of set 0, which the kernels read faster than through addresses,
// and one pushed word (the transform's direction).
void create_generated_layout(Device& d) {
  // Bindings 0 to kGeneratedBindings - 1 hold one storage buffer each. DescriptorSets sizes its
  // pools by the same constant and allocates with this layout, so a change to the bindings affects
  // both.
  VkDescriptorSetLayoutBinding bindings[kGeneratedBindings] = {};
  for (int i = 0; i < kGeneratedBindings; ++i) {
    bindings[i].binding = static_cast<uint32_t>(i);
    bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo set_info{};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_info.bindingCount = kGeneratedBindings;
  set_info.pBindings = bindings;
  VkResult r = vkCreateDescriptorSetLayout(d.device, &set_info, nullptr, &d.generated_set_layout);
  if (r != VK_SUCCESS) throw_vk(r, "vkCreateDescriptorSetLayout");

  const VkPushConstantRange word{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(uint32_t)};
  VkPipelineLayoutCreateInfo layout{};
  layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout.setLayoutCount = 1;
  layout.pSetLayouts = &d.generated_set_layout;
  layout.pushConstantRangeCount = 1;
  layout.pPushConstantRanges = &word;
  r = vkCreatePipelineLayout(d.device, &layout, nullptr, &d.generated_layout);
  if (r != VK_SUCCESS) throw_vk(r, "vkCreatePipelineLayout");
}

}  // namespace

// Fills the record in dependency order: instance, chosen physical device, logical device,
// generated layout, pipeline cache. Any stage can throw and leave the record half filled, which
// destroy_device is written to accept.
void init_device(Device& d) {
  create_instance(d);
  const std::vector<Candidate> candidates = judge_all(d.instance);
  const Candidate& chosen = choose(candidates);

  d.physical = chosen.physical;
  d.queue_family = static_cast<uint32_t>(chosen.queue_family);
  d.name = chosen.properties.deviceName;
  d.has_fp64 = chosen.has_fp64;
  // Counted in units of 2^30 bytes: a heap of 8589934592 bytes gives 8.0.
  d.memory_gb = static_cast<double>(chosen.local_heap_bytes) / double(1ull << 30);
  const VkPhysicalDeviceLimits& limits = chosen.properties.limits;
  d.max_shared_bytes = limits.maxComputeSharedMemorySize;
  d.max_storage_range = limits.maxStorageBufferRange;
  d.cpu_device = chosen.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
  // The thread count of a group laid out along x alone must respect both limits: 1024 invocations
  // with an x size of 256 give 256.
  d.max_workgroup_threads =
      std::min(limits.maxComputeWorkGroupInvocations, limits.maxComputeWorkGroupSize[0]);
  vkGetPhysicalDeviceMemoryProperties(d.physical, &d.memory_properties);

  create_logical_device(d, chosen.has_int64);
  create_generated_layout(d);
  open_pipeline_cache(d, chosen.properties);
}

// Tears down a record in any state, null included. Handles and command pointers are tested because
// initialisation may have stopped before they were set. Objects made from the device go before it,
// and the device before the instance.
void destroy_device(Device* d) {
  if (!d) return;
  if (d->device) {
    if (vkDeviceWaitIdle) vkDeviceWaitIdle(d->device);
    {
      // Whatever a stuck queue kept goes now, before the device itself.
      std::lock_guard<std::mutex> lock(d->queue_mutex);
      // Deferred callbacks may destroy Vulkan objects, as the one from ~DescriptorSets does with
      // its pools, so they need a live device and come after the wait for idle.
      d->run_deferred();
    }
    if (vkDestroyPipeline) {
      // Pipelines that were evicted are still owned by the record and are destroyed along with the
      // current ones.
      for (const auto& entry : d->pipelines) vkDestroyPipeline(d->device, entry.second, nullptr);
      for (const auto& entry : d->evicted) vkDestroyPipeline(d->device, entry.second, nullptr);
    }
    if (vkDestroyPipelineCache) close_pipeline_cache(*d);
    if (vkDestroyPipelineLayout) {
      // Either layout can be null when creation stopped between the two.
      for (VkPipelineLayout layout : {d->pipeline_layout, d->generated_layout})
        if (layout) vkDestroyPipelineLayout(d->device, layout, nullptr);
    }
    if (d->generated_set_layout && vkDestroyDescriptorSetLayout)
      vkDestroyDescriptorSetLayout(d->device, d->generated_set_layout, nullptr);
    if (vkDestroyDevice) vkDestroyDevice(d->device, nullptr);
  }
  if (d->instance && vkDestroyInstance) vkDestroyInstance(d->instance, nullptr);
  delete d;
}

namespace {

// The device, created if needed; g_init_mutex must be held.
Device& locked_device() {
  if (g_device) return *g_device;
  // Owns the record during initialisation: if init_device throws, destroy_device cleans up what
  // was made, g_device stays null and the next call starts afresh.
  std::unique_ptr<Device, void (*)(Device*)> fresh(new Device(), destroy_device);
  init_device(*fresh);
  g_device = fresh.release();
  return *g_device;
}

}  // namespace

// The mutex is released on return, so the reference is valid only until drop_device.
Device& device() {
  std::lock_guard<std::mutex> lock(g_init_mutex);
  return locked_device();
}

void drop_device() {
  std::lock_guard<std::mutex> lock(g_init_mutex);
  // Later calls to device() create a new one and choose again; references to the old device are
  // dangling from here on.
  destroy_device(g_device);
  g_device = nullptr;
}

// Holds the mutex while f runs, so drop_device cannot destroy the device under it. For the same
// reason f must not call device(), drop_device or with_device: the mutex is not recursive.
int with_device(int (*f)(const Device&)) {
  std::lock_guard<std::mutex> lock(g_init_mutex);
  return f(locked_device());
}

// Reports on the largest device-local heap. A free_mib of -1 means the amount is unknown, because
// the budget extension is absent or there is no such heap; in the latter case total_mib is 0.
void memory_info(Device& d, double& free_mib, double& total_mib) {
  free_mib = -1.0;
  total_mib = 0.0;
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
  budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
  VkPhysicalDeviceMemoryProperties2 props{};
  props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
  // The budget structure may be chained only where the extension exists.
  if (d.has_memory_budget) props.pNext = &budget;
  vkGetPhysicalDeviceMemoryProperties2(d.physical, &props);

  const VkPhysicalDeviceMemoryProperties& mem = props.memoryProperties;
  // The index is needed here, not just the size, because the budget arrays are indexed by heap.
  int heap = -1;
  for (uint32_t i = 0; i < mem.memoryHeapCount; ++i)
    if ((mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) &&
        (heap < 0 || mem.memoryHeaps[i].size > mem.memoryHeaps[heap].size))
      heap = static_cast<int>(i);
  if (heap < 0) return;
  constexpr double kMiB = 1024.0 * 1024.0;
  total_mib = static_cast<double>(mem.memoryHeaps[heap].size) / kMiB;
  if (d.has_memory_budget) {
    // Usage can exceed the budget, and the unsigned difference would then wrap to a huge value, so
    // 0 is reported. A budget of 8192 MiB with 1024 MiB used gives 7168.
    const VkDeviceSize b = budget.heapBudget[heap], u = budget.heapUsage[heap];
    free_mib = b > u ? static_cast<double>(b - u) / kMiB : 0.0;
  }
}

}  // namespace gx
