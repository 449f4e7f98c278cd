// The one list of Vulkan commands the runtime uses, in fetch order.
// VG_VK_COMMANDS(X) expands X(group, name) for every command; the groups are
// Global (through vkGetInstanceProcAddr(NULL)), Instance and Device.
#pragma once

// Drives the function table: vk_instance.cpp expands the list once to define a null pointer per
// command and once to build the slots that fetch_commands fills, so a new row is enough to declare
// both. The name is also the lookup string and must be spelled exactly as Vulkan spells it. The
// group decides when a pointer becomes usable: Global before an instance exists, Instance after
// vkCreateInstance, Device after vkCreateDevice. vkGetDeviceProcAddr has to be an Instance row
// because the Device rows are looked up through it. An absent Instance or Device command stops
// initialisation, while an absent Global one stays null.
#define VG_VK_COMMANDS(X)                                   \
  X(Global, vkCreateInstance)                               \
  X(Global, vkEnumerateInstanceVersion)                     \
  X(Global, vkEnumerateInstanceExtensionProperties)         \
  X(Instance, vkDestroyInstance)                            \
  X(Instance, vkEnumeratePhysicalDevices)                   \
  X(Instance, vkGetPhysicalDeviceProperties)                \
  X(Instance, vkGetPhysicalDeviceFeatures2)                 \
  X(Instance, vkGetPhysicalDeviceQueueFamilyProperties)     \
  X(Instance, vkGetPhysicalDeviceMemoryProperties)          \
  X(Instance, vkCreateDevice)                               \
  X(Instance, vkGetDeviceProcAddr)                          \
  X(Instance, vkEnumerateDeviceExtensionProperties)         \
  X(Instance, vkGetPhysicalDeviceMemoryProperties2)         \
  X(Device, vkDestroyDevice)                                \
  X(Device, vkGetDeviceQueue)                               \
  X(Device, vkDeviceWaitIdle)                               \
  X(Device, vkCreateBuffer)                                 \
  X(Device, vkDestroyBuffer)                                \
  X(Device, vkGetBufferMemoryRequirements)                  \
  X(Device, vkAllocateMemory)                               \
  X(Device, vkFreeMemory)                                   \
  X(Device, vkBindBufferMemory)                             \
  X(Device, vkMapMemory)                                    \
  X(Device, vkUnmapMemory)                                  \
  X(Device, vkGetBufferDeviceAddress)                       \
  X(Device, vkCreateShaderModule)                           \
  X(Device, vkDestroyShaderModule)                          \
  X(Device, vkCreatePipelineLayout)                         \
  X(Device, vkDestroyPipelineLayout)                        \
  X(Device, vkCreatePipelineCache)                          \
  X(Device, vkDestroyPipelineCache)                         \
  X(Device, vkGetPipelineCacheData)                         \
  X(Device, vkCreateComputePipelines)                       \
  X(Device, vkDestroyPipeline)                              \
  X(Device, vkCreateCommandPool)                            \
  X(Device, vkDestroyCommandPool)                           \
  X(Device, vkAllocateCommandBuffers)                       \
  X(Device, vkBeginCommandBuffer)                           \
  X(Device, vkEndCommandBuffer)                             \
  X(Device, vkResetCommandBuffer)                           \
  X(Device, vkCmdBindPipeline)                              \
  X(Device, vkCmdPushConstants)                             \
  X(Device, vkCmdDispatch)                                  \
  X(Device, vkCmdPipelineBarrier)                           \
  X(Device, vkCmdCopyBuffer)                                \
  X(Device, vkCmdFillBuffer)                                \
  X(Device, vkCreateQueryPool)                              \
  X(Device, vkDestroyQueryPool)                             \
  X(Device, vkCmdResetQueryPool)                            \
  X(Device, vkCmdWriteTimestamp)                            \
  X(Device, vkGetQueryPoolResults)                          \
  X(Device, vkCreateFence)                                  \
  X(Device, vkDestroyFence)                                 \
  X(Device, vkResetFences)                                  \
  X(Device, vkWaitForFences)                                \
  X(Device, vkQueueSubmit)                                  \
  X(Device, vkQueueWaitIdle)
