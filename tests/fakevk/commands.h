// The commands fakevk implements, and how each is looked up.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <type_traits>

namespace fakevk {

// Global: vkGetInstanceProcAddr with a null instance. Instance: with an
// instance. Device: with an instance or through vkGetDeviceProcAddr.
enum class Group { Global, Instance, Device };

// Each row becomes X(group, command), so code that passes its own two-argument macro gets one
// expansion per command and stays in step with this list. The first word must be an enumerator of
// Group. The second must be spelled exactly as Vulkan spells it, since it is pasted onto PFN_ to
// find the function type; a misspelt row fails to compile. No separator stands between rows, so X
// has to bring its own semicolon or comma.
#define FAKEVK_COMMANDS(X)                              \
  X(Global, vkGetInstanceProcAddr)                      \
  X(Global, vkCreateInstance)                           \
  X(Global, vkEnumerateInstanceVersion)                 \
  X(Global, vkEnumerateInstanceExtensionProperties)     \
  X(Instance, vkDestroyInstance)                        \
  X(Instance, vkEnumeratePhysicalDevices)               \
  X(Instance, vkGetPhysicalDeviceProperties)            \
  X(Instance, vkGetPhysicalDeviceFeatures2)             \
  X(Instance, vkGetPhysicalDeviceQueueFamilyProperties) \
  X(Instance, vkGetPhysicalDeviceMemoryProperties)      \
  X(Instance, vkGetPhysicalDeviceMemoryProperties2)     \
  X(Instance, vkEnumerateDeviceExtensionProperties)     \
  X(Instance, vkCreateDevice)                           \
  X(Device, vkGetDeviceProcAddr)                        \
  X(Device, vkDestroyDevice)                            \
  X(Device, vkGetDeviceQueue)                           \
  X(Device, vkDeviceWaitIdle)                           \
  X(Device, vkQueueWaitIdle)                            \
  X(Device, vkCreateBuffer)                             \
  X(Device, vkDestroyBuffer)                            \
  X(Device, vkGetBufferMemoryRequirements)              \
  X(Device, vkAllocateMemory)                           \
  X(Device, vkFreeMemory)                               \
  X(Device, vkBindBufferMemory)                         \
  X(Device, vkMapMemory)                                \
  X(Device, vkUnmapMemory)                              \
  X(Device, vkGetBufferDeviceAddress)                   \
  X(Device, vkCreateShaderModule)                       \
  X(Device, vkDestroyShaderModule)                      \
  X(Device, vkCreatePipelineLayout)                     \
  X(Device, vkDestroyPipelineLayout)                    \
  X(Device, vkCreateDescriptorSetLayout)                \
  X(Device, vkDestroyDescriptorSetLayout)               \
  X(Device, vkCreateDescriptorPool)                     \
  X(Device, vkDestroyDescriptorPool)                    \
  X(Device, vkResetDescriptorPool)                      \
  X(Device, vkAllocateDescriptorSets)                   \
  X(Device, vkUpdateDescriptorSets)                     \
  X(Device, vkCreatePipelineCache)                      \
  X(Device, vkDestroyPipelineCache)                     \
  X(Device, vkGetPipelineCacheData)                     \
  X(Device, vkCreateComputePipelines)                   \
  X(Device, vkDestroyPipeline)                          \
  X(Device, vkCreateCommandPool)                        \
  X(Device, vkDestroyCommandPool)                       \
  X(Device, vkAllocateCommandBuffers)                   \
  X(Device, vkBeginCommandBuffer)                       \
  X(Device, vkEndCommandBuffer)                         \
  X(Device, vkResetCommandBuffer)                       \
  X(Device, vkCmdBindPipeline)                          \
  X(Device, vkCmdBindDescriptorSets)                    \
  X(Device, vkCmdPushConstants)                         \
  X(Device, vkCmdDispatch)                              \
  X(Device, vkCmdPipelineBarrier)                       \
  X(Device, vkCmdCopyBuffer)                            \
  X(Device, vkCmdFillBuffer)                            \
  X(Device, vkCreateQueryPool)                          \
  X(Device, vkDestroyQueryPool)                         \
  X(Device, vkCmdResetQueryPool)                        \
  X(Device, vkCmdWriteTimestamp)                        \
  X(Device, vkGetQueryPoolResults)                      \
  X(Device, vkCreateFence)                              \
  X(Device, vkDestroyFence)                             \
  X(Device, vkResetFences)                              \
  X(Device, vkWaitForFences)                            \
  X(Device, vkQueueSubmit)

// The implementations, declared with the exact Vulkan function types.
#define FAKEVK_DECLARE(group, name) std::remove_pointer_t<PFN_##name> name;
// PFN_vkDeviceWaitIdle, for example, is a pointer to a function; removing the pointer leaves the
// type VkResult(VkDevice), and declaring a name with a function type declares a function.
// VK_NO_PROTOTYPES keeps vulkan.h from declaring the same names globally, so these live in
// namespace fakevk alone. A definition whose parameters differ would compile as a separate
// overload and leave the declared function undefined, so signatures have to match exactly.
FAKEVK_COMMANDS(FAKEVK_DECLARE)
#undef FAKEVK_DECLARE

struct CommandInfo {
  const char* name;
  Group group;
  // Commands have different signatures, so the pointer is held in Vulkan's generic type. It has to
  // be cast back to the command's own PFN type before a call; calling it through this type is
  // undefined behaviour.
  PFN_vkVoidFunction function;
  // Without a VkResult there is nothing to carry the scripted code: vkCmdDispatch returns nothing,
  // and vkGetBufferDeviceAddress returns an address.
  bool returns_result;  // only these can be given a scripted fault
};

// The entry of an implemented command, or null.
const CommandInfo* find_command(const char* name);

}  // namespace fakevk
