// Global and instance commands: the instance, physical devices and their
// properties as the scenario describes them, and device creation.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "call.h"
#include "chain.h"
#include "commands.h"
#include "enumerate.h"

namespace fakevk {

namespace {

// Matches by content, case-sensitively and over the whole name. The null check comes first because
// comparing a std::string with a null pointer is undefined, so a null name counts as not listed.
bool listed(const std::vector<std::string>& list, const char* name) {
  return name && std::find(list.begin(), list.end(), name) != list.end();
}

std::vector<VkExtensionProperties> extension_properties(const std::vector<std::string>& names) {
  std::vector<VkExtensionProperties> out;
  for (const std::string& n : names) {
    VkExtensionProperties p{};
    // snprintf cuts a name that would overflow the fixed array and still terminates it, so a very
    // long scenario name is reported shortened.
    std::snprintf(p.extensionName, sizeof p.extensionName, "%s", n.c_str());
    p.specVersion = 1;
    out.push_back(p);
  }
  return out;
}

// The scenario entry of a physical-device handle, or null (an error).
const PhysicalDeviceSpec* physical(Call& c, VkPhysicalDevice p, int* index = nullptr) {
  // The handle is recorded before the lookup, so an unknown one still appears next to the error it
  // causes.
  c.handle("physical", p);
  auto it = c.s.physical_devices.find(id(p));
  if (it == c.s.physical_devices.end()) {
    c.unknown_handle("physical_device", id(p));
    return nullptr;
  }
  // Written on success only; after a failed lookup the caller's variable keeps its old value,
  // which is why callers start it at 0.
  if (index) *index = it->second.index;
  return &c.s.scenario.devices[it->second.index];
}

// Copies the scenario's lists into the fixed arrays of the Vulkan struct. The lists must not be
// longer than VK_MAX_MEMORY_TYPES and VK_MAX_MEMORY_HEAPS, since nothing here limits the copy.
// Entries past the two counts stay zero.
VkPhysicalDeviceMemoryProperties memory_properties(const PhysicalDeviceSpec& d) {
  VkPhysicalDeviceMemoryProperties m{};
  m.memoryTypeCount = static_cast<uint32_t>(d.types.size());
  std::copy(d.types.begin(), d.types.end(), m.memoryTypes);
  m.memoryHeapCount = static_cast<uint32_t>(d.heaps.size());
  std::copy(d.heaps.begin(), d.heaps.end(), m.memoryHeaps);
  return m;
}

// Device-extension or instance-extension enumeration, optionally of a layer
// (layers bring no extensions of their own).
VkResult enumerate_extensions(Call& c, const char* layer, const std::vector<std::string>& names,
                              uint32_t* count, VkExtensionProperties* out) {
  c.str("layer", layer);
  // A scripted fault wins over the layer check and leaves count and out untouched.
  if (c.faulted()) return c.fault();
  if (layer && !listed(c.s.scenario.layers, layer)) return c.finish(VK_ERROR_LAYER_NOT_PRESENT);
  // A known layer gives an empty list rather than an error, while a null layer gives the names
  // passed in.
  const VkResult r = enumerate(
      layer ? std::vector<VkExtensionProperties>{} : extension_properties(names), count, out);
  c.num("count", *count);
  return c.finish(r);
}

// Features set in a block of VkBool32 other than the ones fakevk offers.
int other_features(const void* block, size_t first, size_t end,
                   std::initializer_list<size_t> offered) {
  // Walks the block in steps of one VkBool32 from byte offset first and counts the nonzero values
  // whose offset is not in offered. With shaderFloat64, shaderInt64 and geometryShader set in a
  // VkPhysicalDeviceFeatures, the first two offsets are in the list and the result is 1.
  int n = 0;
  for (size_t at = first; at + sizeof(VkBool32) <= end; at += sizeof(VkBool32)) {
    VkBool32 value;
    // memcpy reads the value out of the untyped block without casting to a struct type the helper
    // does not know.
    std::memcpy(&value, static_cast<const char*>(block) + at, sizeof value);
    if (value && std::find(offered.begin(), offered.end(), at) == offered.end()) ++n;
  }
  return n;
}

// Gathers what a device creation asks for, from pEnabledFeatures and from the pNext chain alike.
// The flags are ORed and other is summed, so the order of the add calls does not matter and a
// feature requested in one place is not undone by another. vkCreateDevice compares the flags with
// the scenario and refuses the device when other is not 0.
struct RequestedFeatures {
  bool float64 = false;
  bool int64 = false;
  bool buffer_device_address = false;
  int other = 0;
  bool features2 = false;

  void add(const VkPhysicalDeviceFeatures& f) {
    float64 |= f.shaderFloat64 == VK_TRUE;
    int64 |= f.shaderInt64 == VK_TRUE;
    other += other_features(&f, 0, sizeof f,
                            {offsetof(VkPhysicalDeviceFeatures, shaderFloat64),
                             offsetof(VkPhysicalDeviceFeatures, shaderInt64)});
  }

  // sType decides which struct the cast goes to, so it must be tested first. Structures of other
  // types are passed over without being counted.
  void add(const VkBaseInStructure* s) {
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2) {
      // Remembered so that vkCreateDevice can report features given both in the chain and through
      // pEnabledFeatures.
      features2 = true;
      add(reinterpret_cast<const VkPhysicalDeviceFeatures2*>(s)->features);
    } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES) {
      using F = VkPhysicalDeviceVulkan12Features;
      buffer_device_address |= reinterpret_cast<const F*>(s)->bufferDeviceAddress == VK_TRUE;
      // Starts at the first feature member because the sType and pNext before it are not VkBool32
      // features and would be counted as such.
      other += other_features(s, offsetof(F, samplerMirrorClampToEdge), sizeof(F),
                              {offsetof(F, bufferDeviceAddress)});
    } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES) {
      using F = VkPhysicalDeviceBufferDeviceAddressFeatures;
      buffer_device_address |= reinterpret_cast<const F*>(s)->bufferDeviceAddress == VK_TRUE;
      // Starting just after bufferDeviceAddress leaves that member out of the count, so the list
      // of offered offsets can be empty.
      other += other_features(s, offsetof(F, bufferDeviceAddressCaptureReplay), sizeof(F), {});
    }
  }
};

// Applies part to each queue create info in request order, so the queue_family, queue_count and
// priority texts line up entry by entry. part is a plain function, so a lambda passed here cannot
// capture anything. It runs before queue_infos_valid and must cope with invalid infos.
std::string queue_list(const VkDeviceCreateInfo* info,
                       std::string part(const VkDeviceQueueCreateInfo&)) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < info->queueCreateInfoCount; ++i)
    out.push_back(part(info->pQueueCreateInfos[i]));
  return join(out);
}

// Accepts a request with at least one info, where each names an existing family not named before,
// asks for at least one queue and no more than the family has, and supplies priorities. For a
// family with queueCount 4, asking for 4 passes and asking for 5 fails.
bool queue_infos_valid(const PhysicalDeviceSpec& d, const VkDeviceCreateInfo* info) {
  std::vector<bool> seen(d.queues.size());
  for (uint32_t i = 0; i < info->queueCreateInfoCount; ++i) {
    const VkDeviceQueueCreateInfo& q = info->pQueueCreateInfos[i];
    // The range test must stay first: the tests after it use queueFamilyIndex to index seen and
    // d.queues.
    if (q.queueFamilyIndex >= d.queues.size() || seen[q.queueFamilyIndex] || q.queueCount == 0 ||
        q.queueCount > d.queues[q.queueFamilyIndex].queueCount || !q.pQueuePriorities)
      return false;
    seen[q.queueFamilyIndex] = true;
  }
  return info->queueCreateInfoCount > 0;
}

}  // namespace

VkResult vkEnumerateInstanceVersion(uint32_t* version) {
  Call c("vkEnumerateInstanceVersion");
  if (c.faulted()) return c.fault();
  *version = c.s.scenario.loader_version;
  c.text("version", version_text(*version));
  return c.finish(VK_SUCCESS);
}

VkResult vkEnumerateInstanceExtensionProperties(const char* layer, uint32_t* count,
                                                VkExtensionProperties* out) {
  Call c("vkEnumerateInstanceExtensionProperties");
  return enumerate_extensions(c, layer, c.s.scenario.instance_extensions, count, out);
}

VkResult vkCreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks*,
                          VkInstance* instance) {
  Call c("vkCreateInstance");
  const VkApplicationInfo* app = info->pApplicationInfo;
  // The arguments are recorded before the fault check, so a call that is made to fail still shows
  // what was asked for. pApplicationInfo is optional, hence the fallback for each field taken from
  // it.
  c.text("api", app ? version_text(app->apiVersion) : "-")
      .str("app", app ? app->pApplicationName : nullptr)
      .num("app_version", app ? app->applicationVersion : 0)
      .str("engine", app ? app->pEngineName : nullptr)
      .num("engine_version", app ? app->engineVersion : 0)
      .hex("flags", info->flags)
      .text("extensions", names(info->enabledExtensionCount, info->ppEnabledExtensionNames))
      .text("layers", names(info->enabledLayerCount, info->ppEnabledLayerNames));
  *instance = VK_NULL_HANDLE;
  if (c.faulted()) return c.fault();
  const Scenario& sc = c.s.scenario;
  // Layers are checked before extensions, so a request with both an unknown layer and an unknown
  // extension returns VK_ERROR_LAYER_NOT_PRESENT. The instance handle is already null on these
  // returns.
  for (uint32_t i = 0; i < info->enabledLayerCount; ++i)
    if (!listed(sc.layers, info->ppEnabledLayerNames[i]))
      return c.finish(VK_ERROR_LAYER_NOT_PRESENT);
  bool portability = false;
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
    const char* name = info->ppEnabledExtensionNames[i];
    if (!listed(sc.instance_extensions, name)) return c.finish(VK_ERROR_EXTENSION_NOT_PRESENT);
    // strcmp cannot meet a null name here, because listed has already turned one down.
    portability |= std::strcmp(name, "VK_KHR_portability_enumeration") == 0;
  }
  // Setting the flag without enabling the extension is reported as an error, but creation goes on
  // and the caller still gets an instance.
  if ((info->flags & VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR) && !portability)
    c.error("extension_not_enabled", "name=VK_KHR_portability_enumeration");

  const Handle h = c.s.new_handle();
  Instance& created = c.s.instances.live[h];
  // Each instance gets its own handles for the scenario's devices. The entry stores the owning
  // instance and the position in sc.devices; physical() finds the device's description through
  // that position, and vkCreateDevice takes the device's parent from the entry.
  for (size_t i = 0; i < sc.devices.size(); ++i) {
    created.physical.push_back(c.s.new_handle());
    c.s.physical_devices[created.physical.back()] = {h, static_cast<int>(i)};
  }
  *instance = as<VkInstance>(h);
  c.hex("instance", h);
  return c.finish(VK_SUCCESS);
}

void vkDestroyInstance(VkInstance instance, const VkAllocationCallbacks*) {
  Call c("vkDestroyInstance");
  c.handle("instance", instance);
  // Destroying a null instance is allowed and ends here without a lookup.
  Instance* i = instance ? c.find(c.s.instances, id(instance)) : nullptr;
  if (!i) return;
  // Remaining children are reported, but the instance is destroyed all the same.
  if (const int n = c.s.children(id(instance)))
    c.error("live_children", "count=" + std::to_string(n));
  // The list of handles belongs to the instance's record, so it is read before destroy is called
  // on that record. Once erased, these handles are unknown to physical().
  for (Handle p : i->physical) c.s.physical_devices.erase(p);
  c.destroy(c.s.instances, id(instance), 0);
}

VkResult vkEnumeratePhysicalDevices(VkInstance instance, uint32_t* count,
                                    VkPhysicalDevice* devices) {
  Call c("vkEnumeratePhysicalDevices");
  // With a null devices pointer the call only asks for the count and *count is not an input, so
  // the capacity is recorded as 0.
  c.handle("instance", instance).num("capacity", devices ? *count : 0);
  if (c.faulted()) return c.fault();
  Instance* i = c.find(c.s.instances, id(instance));
  if (!i) return c.finish(VK_ERROR_UNKNOWN);
  std::vector<VkPhysicalDevice> handles;
  for (Handle p : i->physical) handles.push_back(as<VkPhysicalDevice>(p));
  const VkResult r = enumerate(handles, count, devices);
  // Read after enumerate, so this is the count handed back to the caller, not the capacity it
  // passed in.
  c.num("count", *count);
  return c.finish(r);
}

void vkGetPhysicalDeviceProperties(VkPhysicalDevice p, VkPhysicalDeviceProperties* out) {
  Call c("vkGetPhysicalDeviceProperties");
  *out = {};
  // The output was zeroed before the lookup, so an unknown handle yields an all-zero struct.
  // Limits not assigned below also read as 0.
  int index = 0;
  const PhysicalDeviceSpec* d = physical(c, p, &index);
  if (!d) return;
  out->apiVersion = d->api_version;
  out->driverVersion = d->driver_version;
  out->vendorID = kVendorId;
  // Derived from the device's position in the scenario, which is why this function needs the index
  // as well as the description.
  out->deviceID = device_id(index);
  std::copy(d->cache_uuid, d->cache_uuid + VK_UUID_SIZE, out->pipelineCacheUUID);
  out->deviceType = d->type;
  std::snprintf(out->deviceName, sizeof out->deviceName, "%s", d->name.c_str());
  VkPhysicalDeviceLimits& l = out->limits;
  l.maxComputeWorkGroupInvocations = d->max_invocations;
  std::copy(d->max_group_size, d->max_group_size + 3, l.maxComputeWorkGroupSize);
  l.maxComputeWorkGroupCount[0] = l.maxComputeWorkGroupCount[1] = l.maxComputeWorkGroupCount[2] =
      65535;
  l.maxPushConstantsSize = d->max_push;
  l.maxComputeSharedMemorySize = d->max_shared;
  l.maxStorageBufferRange = d->max_storage_range;
  l.maxMemoryAllocationCount = 4096;
  l.minStorageBufferOffsetAlignment = 256;
  l.nonCoherentAtomSize = 256;
  l.timestampPeriod = d->timestamp_period;
  l.timestampComputeAndGraphics = d->timestamp_compute_and_graphics;
}

void vkGetPhysicalDeviceFeatures2(VkPhysicalDevice p, VkPhysicalDeviceFeatures2* out) {
  Call c("vkGetPhysicalDeviceFeatures2");
  const PhysicalDeviceSpec* d = physical(c, p);
  // pNext has to survive the clearing, because the walk below starts from it.
  clear_keeping_chain(out);
  std::vector<std::string> chained;
  each_chained(out->pNext, [&](VkBaseOutStructure* s) {
    // Each structure's type is recorded as a number, including types that the branches below leave
    // unfilled.
    chained.push_back(std::to_string(s->sType));
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES) {
      // Nothing is set after the clearing, so the Vulkan 1.1 features are reported as unsupported.
      clear_keeping_chain(reinterpret_cast<VkPhysicalDeviceVulkan11Features*>(s));
    } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES) {
      auto* f = reinterpret_cast<VkPhysicalDeviceVulkan12Features*>(s);
      clear_keeping_chain(f);
      // d may be null here, since the chain is walked even for an unknown handle; the feature then
      // reads as false.
      f->bufferDeviceAddress = d && d->buffer_device_address;
    } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES) {
      auto* f = reinterpret_cast<VkPhysicalDeviceBufferDeviceAddressFeatures*>(s);
      clear_keeping_chain(f);
      f->bufferDeviceAddress = d && d->buffer_device_address;
    }
  });
  c.text("chain", join(chained));
  if (!d) return;
  out->features.shaderFloat64 = d->float64;
  out->features.shaderInt64 = d->int64;
}

void vkGetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice p, uint32_t* count,
                                              VkQueueFamilyProperties* out) {
  Call c("vkGetPhysicalDeviceQueueFamilyProperties");
  const PhysicalDeviceSpec* d = physical(c, p);
  // The function returns void, so the result of enumerate is dropped. An unknown handle gives a
  // count of 0, which keeps *count defined for the caller.
  if (d)
    enumerate(d->queues, count, out);
  else
    *count = 0;
  c.num("count", *count);
}

void vkGetPhysicalDeviceMemoryProperties(VkPhysicalDevice p,
                                         VkPhysicalDeviceMemoryProperties* out) {
  Call c("vkGetPhysicalDeviceMemoryProperties");
  const PhysicalDeviceSpec* d = physical(c, p);
  *out = d ? memory_properties(*d) : VkPhysicalDeviceMemoryProperties{};
}

void vkGetPhysicalDeviceMemoryProperties2(VkPhysicalDevice p,
                                          VkPhysicalDeviceMemoryProperties2* out) {
  Call c("vkGetPhysicalDeviceMemoryProperties2");
  int index = 0;
  const PhysicalDeviceSpec* d = physical(c, p, &index);
  out->memoryProperties = d ? memory_properties(*d) : VkPhysicalDeviceMemoryProperties{};
  bool budget = false;
  each_chained(out->pNext, [&](VkBaseOutStructure* s) {
    if (s->sType != VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT) return;
    auto* b = reinterpret_cast<VkPhysicalDeviceMemoryBudgetPropertiesEXT*>(s);
    // Clearing first leaves zeros in the entries past the device's heaps, and in the whole block
    // when the handle is unknown.
    clear_keeping_chain(b);
    budget = true;
    if (!d) return;
    // Asking for budgets without the extension is reported, but the values are still filled in.
    if (!listed(d->extensions, "VK_EXT_memory_budget"))
      c.error("extension_not_supported", "name=VK_EXT_memory_budget");
    for (uint32_t h = 0; h < d->heaps.size(); ++h) {
      // The budgets list may be shorter than the heaps list; heaps past its end use a default
      // Budget. An entry marked scripted supplies both numbers, otherwise the budget is the full
      // heap size and the usage comes from heap_usage. If heap 0 is scripted with budget 100 and
      // usage 40, it reports exactly those.
      const Budget scripted = h < d->budgets.size() ? d->budgets[h] : Budget{};
      b->heapBudget[h] = scripted.scripted ? scripted.budget : d->heaps[h].size;
      b->heapUsage[h] = scripted.scripted ? scripted.usage : c.s.heap_usage(index, h);
    }
  });
  c.num("budget", budget);
}

VkResult vkEnumerateDeviceExtensionProperties(VkPhysicalDevice p, const char* layer,
                                              uint32_t* count, VkExtensionProperties* out) {
  Call c("vkEnumerateDeviceExtensionProperties");
  const PhysicalDeviceSpec* d = physical(c, p);
  // On a faulted call the null d is let through, so that enumerate_extensions returns the fault
  // instead of VK_ERROR_UNKNOWN. It does so before using the empty list passed in place of the
  // device's extensions.
  if (!d && !c.faulted()) return c.finish(VK_ERROR_UNKNOWN);
  return enumerate_extensions(c, layer, d ? d->extensions : std::vector<std::string>{}, count, out);
}

VkResult vkCreateDevice(VkPhysicalDevice p, const VkDeviceCreateInfo* info,
                        const VkAllocationCallbacks*, VkDevice* device) {
  Call c("vkCreateDevice");
  int index = 0;
  const PhysicalDeviceSpec* d = physical(c, p, &index);
  RequestedFeatures want;
  // The requested features are collected before the fault and handle checks because the record
  // below includes them.
  if (info->pEnabledFeatures) want.add(*info->pEnabledFeatures);
  each_chained(info->pNext, [&](const VkBaseInStructure* s) { want.add(s); });
  c.text("queue_family", queue_list(info,
                                    [](const VkDeviceQueueCreateInfo& q) {
                                      return std::to_string(q.queueFamilyIndex);
                                    }))
      .text("queue_count", queue_list(info,
                                      [](const VkDeviceQueueCreateInfo& q) {
                                        return std::to_string(q.queueCount);
                                      }))
      .text("priority",
            queue_list(info,
                       [](const VkDeviceQueueCreateInfo& q) {
                         std::vector<std::string> priorities;
                         // A null pQueuePriorities gives an empty text here and is rejected later
                         // by queue_infos_valid. Priorities 1.0 and 0.5 are printed as 1 and 0.5
                         // and joined with a colon.
                         for (uint32_t i = 0; q.pQueuePriorities && i < q.queueCount; ++i) {
                           char text[32];
                           std::snprintf(text, sizeof text, "%g", q.pQueuePriorities[i]);
                           priorities.emplace_back(text);
                         }
                         return join(priorities, ":");
                       }))
      .num("shaderFloat64", want.float64)
      .num("shaderInt64", want.int64)
      .num("bufferDeviceAddress", want.buffer_device_address)
      .num("other_features", want.other)
      .text("enabled_features", info->pEnabledFeatures ? "set" : "null")
      .text("extensions", names(info->enabledExtensionCount, info->ppEnabledExtensionNames))
      .text("layers", names(info->enabledLayerCount, info->ppEnabledLayerNames));
  *device = VK_NULL_HANDLE;
  if (c.faulted()) return c.fault();
  if (!d) return c.finish(VK_ERROR_INITIALIZATION_FAILED);
  // Reported without returning, so the remaining checks still decide whether the device is
  // created.
  if (want.features2 && info->pEnabledFeatures)
    c.error("invalid_argument", "reason=features_twice");
  if (!queue_infos_valid(*d, info)) {
    c.error("invalid_argument", "reason=queue_create_info");
    return c.finish(VK_ERROR_INITIALIZATION_FAILED);
  }
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i)
    if (!listed(d->extensions, info->ppEnabledExtensionNames[i]))
      return c.finish(VK_ERROR_EXTENSION_NOT_PRESENT);
  // A feature is refused when it is wanted but the scenario's device lacks it. Features that
  // fakevk does not offer are refused on every device through want.other.
  if ((want.float64 && !d->float64) || (want.int64 && !d->int64) ||
      (want.buffer_device_address && !d->buffer_device_address) || want.other)
    return c.finish(VK_ERROR_FEATURE_NOT_PRESENT);
  // A device that has the portability subset must be created with it.
  if (listed(d->extensions, "VK_KHR_portability_subset") &&
      !std::any_of(info->ppEnabledExtensionNames,
                   info->ppEnabledExtensionNames + info->enabledExtensionCount,
                   [](const char* n) { return std::strcmp(n, "VK_KHR_portability_subset") == 0; }))
    c.error("extension_not_enabled", "name=VK_KHR_portability_subset");

  const Handle h = c.s.new_handle();
  Device& created = c.s.devices.live[h];
  // physical() has already found this entry, so the subscript does not insert a new one.
  created.parent = c.s.physical_devices[id(p)].instance;
  created.physical = index;
  created.float64 = want.float64;
  created.int64 = want.int64;
  created.buffer_device_address = want.buffer_device_address;
  created.clock = d->clock_start;
  for (uint32_t i = 0; i < info->queueCreateInfoCount; ++i) {
    const VkDeviceQueueCreateInfo& q = info->pQueueCreateInfos[i];
    // Queue handles are made up front, one per family and position, and stored twice: the device
    // maps family and position to the handle, and c.s.queues maps the handle back to its device
    // and family. Asking for one queue of family 0 and two of family 2 creates the keys {0, 0},
    // {2, 0} and {2, 1}.
    for (uint32_t n = 0; n < q.queueCount; ++n) {
      const Handle queue = c.s.new_handle();
      created.queues[{q.queueFamilyIndex, n}] = queue;
      c.s.queues[queue] = {h, q.queueFamilyIndex};
    }
  }
  *device = as<VkDevice>(h);
  c.hex("device", h);
  return c.finish(VK_SUCCESS);
}

}  // namespace fakevk
