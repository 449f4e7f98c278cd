// The stand-in Vulkan implementation, driven the way the library drives it:
// dlopen, then every command through vkGetInstanceProcAddr/vkGetDeviceProcAddr.
#include "fakevk/fakevk.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/vk_runtime.h"

namespace {

// The path contains a slash, so dlopen opens this exact file and does not search the system's
// library directories, where a real Vulkan loader may be installed.
constexpr const char* kFakeVk = VORN_FAKEVK_DIR "/libvulkan.so.1";
// Vk::buffer() gives every buffer these usages, so a test can use the same buffer as a copy
// source, a copy or fill target, a storage binding or a device address without choosing flags. The
// address bit is what permits vkGetBufferDeviceAddress on it.
constexpr VkBufferUsageFlags kUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
// Five words, 20 bytes: a SPIR-V header with no instructions after it. There is no shader effect
// to look for, so the tests check what was recorded about a dispatch, including the size and hash
// of these bytes.
const uint32_t kShaderCode[] = {0x07230203, 0x00010500, 0, 1, 0};

// A zeroed Vulkan structure of the given type, optionally chained to next.
template <class T>
T make(VkStructureType type, void* next = nullptr) {
  // Value initialisation clears every field, so callers set only what they need; counts they leave
  // out are 0 and pointers are null.
  T value{};
  value.sType = type;
  // Only the address is kept, so the chained structure has to stay alive and in place until the
  // Vulkan call is made. Callers hold both structures as locals of the same function for that
  // reason.
  value.pNext = next;
  return value;
}

// Needs something named vk with a get() in scope, which is why the members of Vk open with a
// reference of that name to themselves. VK(vkCreateFence) becomes vk.get("vkCreateFence") cast to
// PFN_vkCreateFence. The lookup runs again at each use, so it follows the instance and device held
// at that moment.
#define VK(name) reinterpret_cast<PFN_##name>(vk.get(#name))

// A plain bundle of handles with no destructor: copying it copies the handles, and a test that
// wants the buffer and memory gone destroys both itself.
struct HostBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceAddress address = 0;
  // Stays null for memory type 0, which Vk::buffer() does not map.
  unsigned char* mapped = nullptr;
};

// An instance and a device made through the stand-in's entry point only.
class Vk {
 public:
  // vkGetInstanceProcAddr is the one Vulkan command taken by symbol name. The others come from it
  // through get().
  Vk() {
    void* so = dlopen(kFakeVk, RTLD_NOW | RTLD_LOCAL);
    gipa_ = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(so, "vkGetInstanceProcAddr"));
  }

  // Device commands through vkGetDeviceProcAddr once there is a device.
  PFN_vkVoidFunction get(const char* name) {
    // The device is asked first, and a null answer falls through to the instance, so instance
    // commands such as vkEnumeratePhysicalDevices still resolve while a device is held. With both
    // handles null the lookup covers global commands, which is how vkCreateInstance is found.
    // After destroying a device, tests null the member before the next lookup, or this would pass
    // a dead handle.
    if (device) {
      auto gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(gipa_(instance, "vkGetDeviceProcAddr"));
      if (PFN_vkVoidFunction f = gdpa(device, name)) return f;
    }
    return gipa_(instance, name);
  }

  // Returns the result and asserts nothing, so tests can provoke refusals. The vectors are
  // parameters and live until the function returns, which keeps the name arrays valid during the
  // call. A later call overwrites the instance member without destroying the instance it held.
  VkResult create_instance(std::vector<const char*> layers = {},
                           std::vector<const char*> extensions = {}) {
    auto app = make<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "fakevk_test";
    app.apiVersion = VK_API_VERSION_1_2;
    auto info = make<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &app;
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    Vk& vk = *this;
    // The command pointer is looked up with the instance held so far, null on a first call. The
    // new handle lands in the member, so later lookups go through the new instance.
    return VK(vkCreateInstance)(&info, nullptr, &instance);
  }

  std::vector<VkPhysicalDevice> physical_devices() {
    Vk& vk = *this;
    uint32_t count = 0;
    // The usual two calls: a null array asks for the count, then the same variable goes back in as
    // the capacity of the array.
    VK(vkEnumeratePhysicalDevices)(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> out(count);
    VK(vkEnumeratePhysicalDevices)(instance, &count, out.data());
    return out;
  }

  // Makes its own instance first, so callers need no create_instance(). It returns void because
  // ASSERT macros need that, and a failed ASSERT leaves only this function; callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well. The argument is an index into the scripted devices,
  // and at() throws if the scenario has fewer.
  void create_device(int physical = 0) {
    Vk& vk = *this;
    ASSERT_EQ(VK_SUCCESS, create_instance());
    const float priority = 1.0f;
    auto queue_info = make<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    // queueFamilyIndex keeps the 0 that make() gave it, so the single queue is queue 0 of family
    // 0, the one fetched at the end of this function.
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    auto f12 = make<VkPhysicalDeviceVulkan12Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    // buffer() takes the address of each buffer it makes, and Vulkan allows that only on a device
    // with this feature enabled.
    f12.bufferDeviceAddress = VK_TRUE;
    auto info = make<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &f12);
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    ASSERT_EQ(VK_SUCCESS,
              VK(vkCreateDevice)(physical_devices().at(physical), &info, nullptr, &device));
    // The member device was set by the call above, so from this lookup on get() asks the device
    // before the instance.
    VK(vkGetDeviceQueue)(device, 0, 0, &queue);
  }

  // Needs create_device() first. The order is fixed by Vulkan: the memory requirements come from
  // the created buffer, the allocation from the requirements, and the address may be asked for
  // only once memory is bound. On the default device type 1 can be mapped; type 0 stands for
  // memory the host does not reach directly.
  HostBuffer buffer(VkDeviceSize size, uint32_t memory_type = 1) {
    Vk& vk = *this;
    HostBuffer b;
    auto info = make<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    info.usage = kUsage;
    EXPECT_EQ(VK_SUCCESS, VK(vkCreateBuffer)(device, &info, nullptr, &b.buffer));
    VkMemoryRequirements req{};
    VK(vkGetBufferMemoryRequirements)(device, b.buffer, &req);
    auto flags = make<VkMemoryAllocateFlagsInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO);
    // Vulkan requires this flag on memory bound to a buffer that has the device address usage.
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    auto alloc = make<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &flags);
    // The required size may exceed the size asked for. RunsRecordedWorkAtSubmit relies on that
    // when it reads 112 mapped bytes of a 100-byte buffer.
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = memory_type;
    EXPECT_EQ(VK_SUCCESS, VK(vkAllocateMemory)(device, &alloc, nullptr, &b.memory));
    EXPECT_EQ(VK_SUCCESS, VK(vkBindBufferMemory)(device, b.buffer, b.memory, 0));
    // Contents of an unmapped buffer are reached through fakevk_buffer_bytes() or by copying them
    // into a mapped one.
    if (memory_type != 0)
      VK(vkMapMemory)(device, b.memory, 0, VK_WHOLE_SIZE, 0, reinterpret_cast<void**>(&b.mapped));
    auto address = make<VkBufferDeviceAddressInfo>(VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO);
    address.buffer = b.buffer;
    b.address = VK(vkGetBufferDeviceAddress)(device, &address);
    return b;
  }

  // The pool goes into the member so that tests can destroy it, which frees the command buffer
  // too; a second call replaces that handle. The default flag lets a buffer be begun again after
  // use, and several tests re-record one command buffer that way.
  VkCommandBuffer command_buffer(
      VkCommandPoolCreateFlags flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT) {
    Vk& vk = *this;
    auto pool_info = make<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pool_info.flags = flags;
    EXPECT_EQ(VK_SUCCESS, VK(vkCreateCommandPool)(device, &pool_info, nullptr, &pool));
    auto alloc = make<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    EXPECT_EQ(VK_SUCCESS, VK(vkAllocateCommandBuffers)(device, &alloc, &cmd));
    return cmd;
  }

  // Beginning a buffer that already holds commands resets it implicitly, given the pool flag
  // above. Recordings are marked for one submission, so tests record again before submitting
  // again.
  void begin(VkCommandBuffer cmd) {
    Vk& vk = *this;
    auto info = make<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    EXPECT_EQ(VK_SUCCESS, VK(vkBeginCommandBuffer)(cmd, &info));
  }

  // Does not wait. The result is returned unchecked because some tests expect the submit to fail;
  // without a fence, completion can be awaited through the queue.
  VkResult submit(VkCommandBuffer cmd, VkFence fence = VK_NULL_HANDLE) {
    Vk& vk = *this;
    auto info = make<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    info.commandBufferCount = 1;
    info.pCommandBuffers = &cmd;
    return VK(vkQueueSubmit)(queue, 1, &info, fence);
  }

  // The fence starts unsignalled. The result is left to the caller, since injected failures are
  // tested through this function. It only reads members, so several threads may call it on one Vk
  // at once.
  VkResult create_fence(VkFence& fence) {
    Vk& vk = *this;
    auto info = make<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    return VK(vkCreateFence)(device, &info, nullptr, &fence);
  }

  // Public because tests pass these handles to commands directly and set them to null after
  // destroying them. The class has no destructor, so a test that expects no live objects has to
  // destroy everything itself.
  VkInstance instance = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;

 private:
  PFN_vkGetInstanceProcAddr gipa_ = nullptr;
};

// Searches the whole event text, so a match from an earlier step counts too; tests clear the
// events when only later ones matter. Patterns such as " cached=1 " carry spaces so that they
// match a whole field.
bool logged(const std::string& text) { return std::strstr(fakevk_events(), text.c_str()); }

// Writes a handle the way the log does, so it can be appended to "handle=" in a pattern. The
// longest text is 2 + 16 digits and a terminator, 19 characters, which fits the 24.
template <class H>
std::string hex(H handle) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64,
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
  return text;
}

TEST(FakeVk, LinkedAndOpenedCopiesAreOneObject) {
  void* so = dlopen(kFakeVk, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, so);
  EXPECT_EQ(reinterpret_cast<void*>(&fakevk_calls), dlsym(so, "fakevk_calls"));
  Vk vk;
  ASSERT_EQ(VK_SUCCESS, vk.create_instance());
  // The call was made through the opened copy and is counted by the linked one. The exact 1
  // assumes no earlier instance creation has been counted in this process.
  EXPECT_EQ(1, fakevk_calls("vkCreateInstance"));
}

// Every command the library uses is served through its group's lookup;
// scripted missing commands, of any group, are not.
TEST(FakeVk, ServesTheLibrarysCommandsExceptMissingOnes) {
  // One missing command from each group: global, instance and device. None of them is used by
  // create_device(), so the setup below still succeeds.
  ASSERT_EQ(0, fakevk_script("missing vkEnumerateInstanceVersion\n"
                             "missing vkGetPhysicalDeviceMemoryProperties2\n"
                             "missing vkQueueSubmit\n"));
  Vk vk;
  ASSERT_NO_FATAL_FAILURE(vk.create_device());
  auto gdpa = VK(vkGetDeviceProcAddr);
  auto gipa = VK(vkGetInstanceProcAddr);
  struct Command {
    const char* group;
    const char* name;
  };
// Turns each (group, name) pair of the library's own command list into two strings. A command
// added to that list is therefore checked here with no change to the test.
#define VG_COMMAND_ENTRY(group, name) {#group, #name},
  const Command kLibraryCommands[] = {VG_VK_COMMANDS(VG_COMMAND_ENTRY)};
#undef VG_COMMAND_ENTRY
  for (const Command& c : kLibraryCommands) {
    const std::string group = c.group;
    // Asks the two lookup functions directly. Vk::get() would fall back from device to instance
    // and so hide a device command that vkGetDeviceProcAddr fails to serve.
    PFN_vkVoidFunction f = group == "Global"     ? gipa(VK_NULL_HANDLE, c.name)
                           : group == "Instance" ? gipa(vk.instance, c.name)
                                                 : gdpa(vk.device, c.name);
    const bool missing = !std::strcmp(c.name, "vkEnumerateInstanceVersion") ||
                         !std::strcmp(c.name, "vkGetPhysicalDeviceMemoryProperties2") ||
                         !std::strcmp(c.name, "vkQueueSubmit");
    // Compares both ways: a scripted missing command that is still served fails, and so does a
    // needed one that is not.
    EXPECT_EQ(missing, f == nullptr) << c.name;
  }
  EXPECT_EQ(nullptr, gipa(VK_NULL_HANDLE, "vkCreateDevice")) << "instance command without instance";
  EXPECT_EQ(nullptr, gdpa(vk.device, "vkCreateDevice")) << "instance command through the device";
}

TEST(FakeVk, ScriptsSeveralPhysicalDevices) {
  // Statements after a "device" line describe that device until the next such line, and devices
  // are enumerated in script order. Sizes take binary suffixes: 8K is 8192 and 24G is 24 << 30.
  // "Plain" sets nothing, so it shows the defaults.
  ASSERT_EQ(0, fakevk_script(R"(
    device Small GPU
    type integrated
    api 1.1.0
    limits invocations=128 size=128,8,1 push=64 shared=8K
    features shaderFloat64=0 bufferDeviceAddress=0
    queue flags=transfer count=2
    queue flags=compute|transfer count=4
    device Big GPU   # trailing comment
    heap size=24G flags=device_local
    heap size=1G
    memtype flags=host_visible|host_coherent heap=1
    memtype flags=device_local heap=0
    memory_type_bits 0x2
    extension VK_EXT_memory_budget
    budget heap=0 budget=20G usage=3G
    device Plain
  )"));
  Vk vk;
  ASSERT_EQ(VK_SUCCESS, vk.create_instance());
  // Room for two of the three devices, so the enumeration has to report that the list was cut
  // short.
  uint32_t count = 2;
  VkPhysicalDevice two[2];
  EXPECT_EQ(VK_INCOMPLETE, VK(vkEnumeratePhysicalDevices)(vk.instance, &count, two));
  const std::vector<VkPhysicalDevice> p = vk.physical_devices();
  ASSERT_EQ(3u, p.size());

  VkPhysicalDeviceProperties props[3];
  for (int i = 0; i < 3; ++i) VK(vkGetPhysicalDeviceProperties)(p[i], &props[i]);
  EXPECT_STREQ("Small GPU", props[0].deviceName);
  EXPECT_EQ(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, props[0].deviceType);
  EXPECT_EQ(VK_API_VERSION_1_1, props[0].apiVersion);
  EXPECT_EQ(128u, props[0].limits.maxComputeWorkGroupInvocations);
  EXPECT_EQ(8u, props[0].limits.maxComputeWorkGroupSize[1]);
  EXPECT_EQ(64u, props[0].limits.maxPushConstantsSize);
  EXPECT_EQ(8192u, props[0].limits.maxComputeSharedMemorySize);
  EXPECT_STREQ("Plain", props[2].deviceName);
  EXPECT_EQ(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, props[2].deviceType);
  EXPECT_EQ(VK_API_VERSION_1_3, props[2].apiVersion);
  EXPECT_EQ(1024u, props[2].limits.maxComputeWorkGroupSize[0]);

  // Chained so that one query fills both structures. shaderInt64 is not in the script and keeps
  // its default of true, while the two scripted features read false.
  auto f12 =
      make<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  auto f2 = make<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f12);
  VK(vkGetPhysicalDeviceFeatures2)(p[0], &f2);
  EXPECT_FALSE(f2.features.shaderFloat64);
  EXPECT_TRUE(f2.features.shaderInt64);
  EXPECT_FALSE(f12.bufferDeviceAddress);

  uint32_t families = 0;
  VK(vkGetPhysicalDeviceQueueFamilyProperties)(p[0], &families, nullptr);
  std::vector<VkQueueFamilyProperties> q(families);
  VK(vkGetPhysicalDeviceQueueFamilyProperties)(p[0], &families, q.data());
  ASSERT_EQ(2u, families);
  // Index 1 is the second queue line of the script: families keep script order, as the heaps and
  // memory types checked below do.
  EXPECT_EQ(VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, q[1].queueFlags);
  EXPECT_EQ(4u, q[1].queueCount);

  auto budget = make<VkPhysicalDeviceMemoryBudgetPropertiesEXT>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT);
  auto mem = make<VkPhysicalDeviceMemoryProperties2>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, &budget);
  VK(vkGetPhysicalDeviceMemoryProperties2)(p[1], &mem);
  ASSERT_EQ(2u, mem.memoryProperties.memoryHeapCount);
  EXPECT_EQ(24ull << 30, mem.memoryProperties.memoryHeaps[0].size);
  EXPECT_EQ(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, mem.memoryProperties.memoryTypes[1].propertyFlags);
  EXPECT_EQ(20ull << 30, budget.heapBudget[0]);
  EXPECT_EQ(3ull << 30, budget.heapUsage[0]);
  EXPECT_EQ(1ull << 30, budget.heapBudget[1]) << "unscripted budget: the heap size";

  uint32_t extensions = 0;
  // The returned count is passed back as the capacity. The script gives this device one extension,
  // so the single structure is room enough.
  VK(vkEnumerateDeviceExtensionProperties)(p[1], nullptr, &extensions, nullptr);
  VkExtensionProperties ext{};
  ASSERT_EQ(VK_SUCCESS, VK(vkEnumerateDeviceExtensionProperties)(p[1], nullptr, &extensions, &ext));
  EXPECT_STREQ("VK_EXT_memory_budget", ext.extensionName);
  EXPECT_EQ(0, fakevk_error_count()) << fakevk_events();
}

TEST(FakeVk, RejectsBadScenarioLines) {
  // The return value is the 1-based number of the rejected line, or 0 for an accepted script. Here
  // two good lines precede "bogus", hence 3.
  EXPECT_EQ(3, fakevk_script("device A\nqueue flags=compute count=1\nbogus 1\n"));
  EXPECT_EQ(1, fakevk_script("heap size=1G\n")) << "device statement outside a device";
  EXPECT_EQ(1, fakevk_script("fail vkCmdDispatch 1 VK_ERROR_UNKNOWN\n")) << "returns no VkResult";
  EXPECT_EQ(2, fakevk_script("device A\nlimits size=1,2\n"));
  EXPECT_EQ(1, fakevk_script("device A\nmemtype flags=none heap=5\ndevice B\n"));
  EXPECT_EQ(1, fakevk_script("download 0g\n"));
  EXPECT_EQ(2, fakevk_script("download 00ff\ndownload 123\n")) << "half a byte";
  EXPECT_EQ(1, fakevk_script("download\n"));
  EXPECT_EQ(2, fakevk_script("device A\ntimestamps period=fast\n"));
  // A timestamp has at most 64 valid bits, so 65 is refused.
  EXPECT_EQ(2, fakevk_script("device A\nqueue flags=compute count=1 timestamp_bits=65\n"));
  // The direct call refuses a command that returns no VkResult, as the script does, but answers -1
  // because there is no line to name.
  EXPECT_EQ(-1, fakevk_fail("vkCmdDispatch", 1, VK_ERROR_UNKNOWN));
}

TEST(FakeVk, InstanceCreationChecksLayersAndExtensionsLikeALoader) {
  ASSERT_EQ(0, fakevk_script("loader 1.1.0\nlayer VK_LAYER_present\n"
                             "instance_extension VK_KHR_portability_enumeration\n"));
  Vk vk;
  uint32_t version = 0;
  VK(vkEnumerateInstanceVersion)(&version);
  EXPECT_EQ(VK_API_VERSION_1_1, version);
  // The layer and the extension asked for here are not the ones the script offers. Both refusals
  // must leave no object behind, which the live count after them checks.
  EXPECT_EQ(VK_ERROR_LAYER_NOT_PRESENT, vk.create_instance({"VK_LAYER_KHRONOS_validation"}));
  EXPECT_EQ(VK_ERROR_EXTENSION_NOT_PRESENT, vk.create_instance({}, {"VK_KHR_surface"}));
  EXPECT_EQ(0, fakevk_live_objects());
  EXPECT_EQ(VK_SUCCESS,
            vk.create_instance({"VK_LAYER_present"}, {"VK_KHR_portability_enumeration"}));
  // One unbroken string, so it also pins the order of the fields and how an absent engine name is
  // printed. It stops at "0x" because the handle's value varies.
  EXPECT_TRUE(
      logged("vkCreateInstance api=1.2.0 app=fakevk_test app_version=0 engine=(null) "
             "engine_version=0 flags=0x0 extensions=VK_KHR_portability_enumeration "
             "layers=VK_LAYER_present instance=0x"))
      << fakevk_events();

  // With no loader even a global command resolves to null. The old instance handle is dropped
  // first so that the lookup is made without an instance.
  ASSERT_EQ(0, fakevk_script("loader absent\n"));
  vk.instance = VK_NULL_HANDLE;
  EXPECT_EQ(nullptr, vk.get("vkEnumerateInstanceVersion"));
}

TEST(FakeVk, FaultsHitTheScriptedOccurrence) {
  // The number is the occurrence to fail, counted from 1. The second of the three creations below
  // fails and the first and third succeed; the failed call still counts, giving three calls but
  // two new objects.
  ASSERT_EQ(0, fakevk_script("fail vkCreateFence 2 VK_ERROR_OUT_OF_DEVICE_MEMORY\n"));
  Vk vk;
  ASSERT_NO_FATAL_FAILURE(vk.create_device());
  const int before = fakevk_live_objects();
  VkFence f[3];
  EXPECT_EQ(VK_SUCCESS, vk.create_fence(f[0]));
  EXPECT_EQ(VK_ERROR_OUT_OF_DEVICE_MEMORY, vk.create_fence(f[1]));
  // The array was not initialised, so a null here means the failing call wrote it.
  EXPECT_EQ(VK_NULL_HANDLE, f[1]);
  EXPECT_EQ(VK_SUCCESS, vk.create_fence(f[2]));
  EXPECT_EQ(3, fakevk_calls("vkCreateFence"));
  EXPECT_EQ(before + 2, fakevk_live_objects()) << "a failed create leaves nothing alive";
  EXPECT_TRUE(logged("result=VK_ERROR_OUT_OF_DEVICE_MEMORY injected=1"));

  // Occurrences count from the beginning, not from this line. Three calls were made, so 3 + 1
  // fails the fourth and lets the fifth through.
  ASSERT_EQ(0,
            fakevk_fail("vkCreateFence", fakevk_calls("vkCreateFence") + 1, VK_ERROR_TOO_MANY_OBJECTS));
  EXPECT_EQ(VK_ERROR_TOO_MANY_OBJECTS, vk.create_fence(f[0]));
  EXPECT_EQ(VK_SUCCESS, vk.create_fence(f[0]));
  // Occurrence 0 fails every call until the faults are cleared, which a null command name does
  // below.
  ASSERT_EQ(0, fakevk_fail("vkCreateFence", 0, VK_ERROR_UNKNOWN));
  EXPECT_EQ(VK_ERROR_UNKNOWN, vk.create_fence(f[0]));
  EXPECT_EQ(VK_ERROR_UNKNOWN, vk.create_fence(f[0]));
  ASSERT_EQ(0, fakevk_fail(nullptr, 0, 0));
  fakevk_clear_events();
  EXPECT_EQ(VK_SUCCESS, vk.create_fence(f[0]));
  EXPECT_FALSE(logged("injected=1")) << fakevk_events();
}

// The macro looks commands up at each use, so the threads contend in the lookup functions as well
// as in create and destroy. The totals are exact: 4 threads times 100 fences is 400 calls, and a
// lost update would show in the count or in the live objects.
TEST(FakeVk, SerialisesCallsFromSeveralThreads) {
  Vk vk;
  ASSERT_NO_FATAL_FAILURE(vk.create_device());
  const int before = fakevk_live_objects();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&vk] {
      for (int i = 0; i < 100; ++i) {
        VkFence fence;
        vk.create_fence(fence);
        VK(vkDestroyFence)(vk.device, fence, nullptr);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(400, fakevk_calls("vkCreateFence"));
  EXPECT_EQ(before, fakevk_live_objects());
  EXPECT_EQ(0, fakevk_error_count());
}

// Copies and fills change memory only when submitted; dispatches and
// barriers are filed under their submission.
TEST(FakeVk, RunsRecordedWorkAtSubmit) {
  Vk vk;
  ASSERT_NO_FATAL_FAILURE(vk.create_device());
  // The first two buffers are mapped. The 80-byte one uses type 0 and has no mapping, so its
  // contents are checked through its address further down.
  HostBuffer src = vk.buffer(64), dst = vk.buffer(100), local = vk.buffer(80, 0);
  for (int i = 0; i < 64; ++i) src.mapped[i] = static_cast<unsigned char>(i);

  auto module_info = make<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  module_info.codeSize = sizeof kShaderCode;
  module_info.pCode = kShaderCode;
  VkShaderModule module;
  ASSERT_EQ(VK_SUCCESS, VK(vkCreateShaderModule)(vk.device, &module_info, nullptr, &module));
  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 128};
  auto layout_info =
      make<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &range;
  VkPipelineLayout layout;
  ASSERT_EQ(VK_SUCCESS, VK(vkCreatePipelineLayout)(vk.device, &layout_info, nullptr, &layout));
  auto pipeline_info =
      make<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  pipeline_info.stage =
      make<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
  pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipeline_info.stage.module = module;
  pipeline_info.stage.pName = "main";
  pipeline_info.layout = layout;
  VkPipeline pipeline;
  ASSERT_EQ(VK_SUCCESS, VK(vkCreateComputePipelines)(vk.device, VK_NULL_HANDLE, 1, &pipeline_info,
                                                     nullptr, &pipeline));
  // A shader module may go once the pipeline exists. The dispatch record still has to report the
  // code's size and hash afterwards.
  VK(vkDestroyShaderModule)(vk.device, module, nullptr);

  VkCommandBuffer cmd = vk.command_buffer();
  vk.begin(cmd);
  // Has to come before the copies: the copy overwrites part of the filled range, and the reverse
  // order would leave nothing but the fill pattern.
  VK(vkCmdFillBuffer)(cmd, dst.buffer, 0, VK_WHOLE_SIZE, 0xA5A5A5A5u);
  // Source offset 16, destination offset 40, 32 bytes: destination byte 40 takes source byte 16,
  // so byte i takes i - 24 for i from 40 to 71.
  const VkBufferCopy region{16, 40, 32};
  VK(vkCmdCopyBuffer)(cmd, src.buffer, dst.buffer, 1, &region);
  VK(vkCmdCopyBuffer)(cmd, src.buffer, local.buffer, 1, &region);
  auto barrier = make<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  VK(vkCmdPipelineBarrier)
  (cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0,
   nullptr, 0, nullptr);
  VK(vkCmdBindPipeline)(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  const uint64_t push[2] = {src.address, dst.address};
  // Sixteen bytes at offset 8 cover bytes 8 to 23, inside the layout's range of 128. A non-zero
  // offset shows that it is kept in the record.
  VK(vkCmdPushConstants)(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 8, sizeof push, push);
  VK(vkCmdDispatch)(cmd, 4, 2, 1);
  ASSERT_EQ(VK_SUCCESS, VK(vkEndCommandBuffer)(cmd));
  EXPECT_EQ(0, dst.mapped[0]) << "nothing runs before the submit";
  EXPECT_EQ(0, fakevk_dispatch_count());

  VkFence fence;
  ASSERT_EQ(VK_SUCCESS, vk.create_fence(fence));
  ASSERT_EQ(VK_SUCCESS, vk.submit(cmd, fence));
  EXPECT_EQ(VK_SUCCESS, VK(vkWaitForFences)(vk.device, 1, &fence, VK_TRUE, UINT64_MAX));
  // Bytes 40 to 71 hold 16 to 47 from the copy and the rest of the first 100 hold the fill. Bytes
  // 100 to 111 lie in the allocation past the buffer's end and must still be zero, so
  // VK_WHOLE_SIZE stopped at the buffer's size.
  for (int i = 0; i < 112; ++i)
    ASSERT_EQ(i >= 40 && i < 72 ? i - 24 : (i < 100 ? 0xA5 : 0), dst.mapped[i]) << "byte " << i;
  const auto* in_local = static_cast<unsigned char*>(fakevk_buffer_bytes(local.address + 40));
  ASSERT_NE(nullptr, in_local);
  EXPECT_EQ(16, in_local[0]);
  // Any address inside the buffer finds it. It covers offsets 0 to 79, so 79 gives its size and
  // 80, one past the end, gives 0.
  EXPECT_EQ(80u, fakevk_buffer_size(local.address + 79));
  EXPECT_EQ(0u, fakevk_buffer_size(local.address + 80));

  EXPECT_EQ(1, fakevk_submit_count());
  ASSERT_EQ(1, fakevk_dispatch_count());
  fakevk_dispatch d;
  ASSERT_EQ(0, fakevk_get_dispatch(0, &d));
  // Submissions are numbered from 1, while dispatches, barriers and commands are indexed from 0.
  EXPECT_EQ(1, d.submit);
  // Fill is 0, the copies 1 and 2, the barrier 3, the pipeline bind 4, the push constants 5 and
  // the dispatch 6.
  EXPECT_EQ(6, d.command_index);
  EXPECT_EQ(reinterpret_cast<uint64_t>(pipeline), d.pipeline);
  EXPECT_EQ(sizeof kShaderCode, d.shader_size);
  EXPECT_EQ(fakevk_hash(kShaderCode, sizeof kShaderCode), d.shader_hash);
  EXPECT_EQ(4u, d.group_count[0]);
  EXPECT_EQ(2u, d.group_count[1]);
  EXPECT_EQ(8u, d.push_offset);
  EXPECT_EQ(16u, d.push_size);
  // The recorded push bytes sit at their own offsets, so the data pushed at 8 is found at push +
  // 8.
  EXPECT_EQ(0, std::memcmp(d.push + 8, push, sizeof push));
  ASSERT_EQ(1, fakevk_barrier_count());
  fakevk_barrier b;
  ASSERT_EQ(0, fakevk_get_barrier(0, &b));
  EXPECT_EQ(3, b.command_index);
  EXPECT_EQ(static_cast<uint32_t>(VK_PIPELINE_STAGE_TRANSFER_BIT), b.src_stage);
  EXPECT_EQ(static_cast<uint32_t>(VK_ACCESS_SHADER_READ_BIT), b.dst_access);
  EXPECT_EQ(1u, b.memory_barrier_count);
  EXPECT_EQ(0, fakevk_error_count()) << fakevk_events();
}

// A pipeline layout (with set_layout as its one set, if any) and a compute
// pipeline of kShaderCode specialised by `spec`, made through `cache`.
struct TestPipeline {
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
};

TestPipeline make_pipeline(Vk& vk, VkPipelineCache cache, uint32_t spec,
                           VkDescriptorSetLayout set_layout = VK_NULL_HANDLE) {
  TestPipeline out;
  auto module_info = make<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  module_info.codeSize = sizeof kShaderCode;
  module_info.pCode = kShaderCode;
  VkShaderModule module = VK_NULL_HANDLE;
  EXPECT_EQ(VK_SUCCESS, VK(vkCreateShaderModule)(vk.device, &module_info, nullptr, &module));
  auto layout_info =
      make<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  // Without a set layout the count is 0, and the pointer below, which then points at a null
  // handle, is not read.
  layout_info.setLayoutCount = set_layout ? 1 : 0;
  layout_info.pSetLayouts = &set_layout;
  EXPECT_EQ(VK_SUCCESS, VK(vkCreatePipelineLayout)(vk.device, &layout_info, nullptr, &out.layout));
  // Constant id 0 takes four bytes at offset 0, which is all of `spec`. Pipelines built with
  // different values count as different in the cache, as 7 and 8 do in the cache test.
  const VkSpecializationMapEntry entry{0, 0, 4};
  VkSpecializationInfo spec_info{1, &entry, sizeof spec, &spec};
  auto info = make<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  info.stage =
      make<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.stage.pSpecializationInfo = &spec_info;
  info.layout = out.layout;
  EXPECT_EQ(VK_SUCCESS,
            VK(vkCreateComputePipelines)(vk.device, cache, 1, &info, nullptr, &out.pipeline));
  VK(vkDestroyShaderModule)(vk.device, module, nullptr);
  return out;
}

// A set layout passed to make_pipeline() stays the caller's and is not destroyed here.
void destroy(Vk& vk, const TestPipeline& p) {
  VK(vkDestroyPipeline)(vk.device, p.pipeline, nullptr);
  VK(vkDestroyPipelineLayout)(vk.device, p.layout, nullptr);
}

// Makes two calls of vkGetPipelineCacheData, one for the size and one for the bytes. The test with
// a scripted delay counts on exactly two.
std::vector<unsigned char> cache_data(Vk& vk, VkPipelineCache cache) {
  size_t size = 0;
  EXPECT_EQ(VK_SUCCESS, VK(vkGetPipelineCacheData)(vk.device, cache, &size, nullptr));
  std::vector<unsigned char> data(size);
  EXPECT_EQ(VK_SUCCESS, VK(vkGetPipelineCacheData)(vk.device, cache, &size, data.data()));
  return data;
}

// Expects success even when the data belongs to another device: that data is ignored and the cache
// starts empty. Whether it was taken shows in the log as accepted=0 or accepted=1.
VkPipelineCache make_cache(Vk& vk, const std::vector<unsigned char>& data) {
  auto info = make<VkPipelineCacheCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO);
  info.initialDataSize = data.size();
  info.pInitialData = data.empty() ? nullptr : data.data();
  VkPipelineCache cache = VK_NULL_HANDLE;
  EXPECT_EQ(VK_SUCCESS, VK(vkCreatePipelineCache)(vk.device, &info, nullptr, &cache));
  return cache;
}

// The data is the device's header and a key per pipeline; a new cache made
// from it knows those pipelines; another device's data is ignored.
TEST(FakeVk, PipelineCacheDataCarriesItsPipelines) {
  // The 16 identifier bytes run from 0 to 15, so the check of the last one expects 15. Device B,
  // index 1, serves as the foreign device further down.
  ASSERT_EQ(0, fakevk_script("device A\ncache_uuid 000102030405060708090a0b0c0d0e0f\ndevice B\n"));
  Vk vk;
  ASSERT_NO_FATAL_FAILURE(vk.create_device());
  const VkPipelineCache empty = make_cache(vk, {});
  std::vector<unsigned char> data = cache_data(vk, empty);
  ASSERT_EQ(data.size(), sizeof(VkPipelineCacheHeaderVersionOne));
  VkPipelineCacheHeaderVersionOne h{};
  std::memcpy(&h, data.data(), sizeof h);
  EXPECT_EQ(h.headerSize, 32u);
  EXPECT_EQ(h.headerVersion, VK_PIPELINE_CACHE_HEADER_VERSION_ONE);
  EXPECT_EQ(h.vendorID, 0xFA4Eu);
  EXPECT_EQ(h.deviceID, 1u);
  EXPECT_EQ(h.pipelineCacheUUID[15], 15);

  const TestPipeline a = make_pipeline(vk, empty, 7);
  EXPECT_TRUE(logged(" cached=0 ")) << fakevk_events();
  data = cache_data(vk, empty);
  // The 32-byte header plus one 8-byte key for the single pipeline.
  EXPECT_EQ(data.size(), 40u);
  // Ten bytes cannot hold even the header, so the call reports incomplete data, and the size it
  // returns stays at 10.
  size_t small = 10;
  std::vector<unsigned char> part(small);
  EXPECT_EQ(VK_INCOMPLETE, VK(vkGetPipelineCacheData)(vk.device, empty, &small, part.data()));
  EXPECT_EQ(small, 10u);

  fakevk_clear_events();
  const VkPipelineCache warm = make_cache(vk, data);
  EXPECT_TRUE(logged(" initial_size=40 ")) << fakevk_events();
  EXPECT_TRUE(logged(" accepted=1 ")) << fakevk_events();
  // Value 7 was built through the first cache, so its key is in the data and this is a hit; 8 is
  // new and misses. The events were cleared above, so the earlier miss cannot satisfy the check
  // for cached=0.
  const TestPipeline same = make_pipeline(vk, warm, 7);
  const TestPipeline other = make_pipeline(vk, warm, 8);
  EXPECT_TRUE(logged(" cached=1 ") && logged(" cached=0 ")) << fakevk_events();

  Vk second;
  ASSERT_NO_FATAL_FAILURE(second.create_device(1));
  fakevk_clear_events();
  const VkPipelineCache foreign = make_cache(second, data);
  EXPECT_TRUE(logged(" accepted=0 ")) << fakevk_events();
  // Header only: none of the other device's keys were taken over.
  EXPECT_EQ(cache_data(second, foreign).size(), 32u);
  EXPECT_EQ(0, fakevk_error_count()) << fakevk_events();

  data.pop_back();  // this device's header, but not data it wrote
  // The shortened data is 39 bytes, so its last key is incomplete. A cache is still handed back
  // and has to be destroyed, but a use error is logged, which is why the check for zero errors
  // comes before this.
  VK(vkDestroyPipelineCache)(vk.device, make_cache(vk, data), nullptr);
  EXPECT_TRUE(logged("what=invalid_argument reason=initial_data")) << fakevk_events();
  for (const TestPipeline& p : {a, same, other}) destroy(vk, p);
  for (VkPipelineCache c : {empty, warm}) VK(vkDestroyPipelineCache)(vk.device, c, nullptr);
  VK(vkDestroyPipelineCache)(second.device, foreign, nullptr);
  // The text "pipeline" would also match a leftover pipeline layout or pipeline cache, so this one
  // search covers all three kinds.
  EXPECT_EQ(std::string(fakevk_live_list()).find("pipeline"), std::string::npos)
      << fakevk_live_list();
}

// A scripted least size makes the data up with zero bytes after the cache's
// own; a scripted delay holds every call that long.
TEST(FakeVk, PipelineCacheDataOfAScriptedSizeAndPace) {
  ASSERT_EQ(0, fakevk_script("cache_data_size 64\ncache_data_delay 20\n"));
  Vk vk;
  ASSERT_NO_FATAL_FAILURE(vk.create_device());
  const VkPipelineCache cache = make_cache(vk, {});
  const auto start = std::chrono::steady_clock::now();
  const std::vector<unsigned char> data = cache_data(vk, cache);
  // cache_data() makes two calls and each is held for 20 ms, so at least 40 ms must pass. The
  // steady clock keeps system time changes out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  ASSERT_EQ(data.size(), 64u);
  VkPipelineCacheHeaderVersionOne h{};
  std::memcpy(&h, data.data(), sizeof h);
  EXPECT_EQ(h.vendorID, 0xFA4Eu);
  // The scripted 64 bytes less the 32-byte header of an empty cache leave 32 bytes of padding.
  EXPECT_EQ(std::count(data.begin() + sizeof h, data.end(), 0), 32);
  VK(vkDestroyPipelineCache)(vk.device, cache, nullptr);
  EXPECT_EQ(0, fakevk_error_count()) << fakevk_events();
}

// A dispatch whose pipeline went after it was recorded, or a pipeline
// destroyed while work that uses it may run, is a use error.
TEST(FakeVk, PipelinesMustOutliveTheirWork) {
  Vk vk;
  ASSERT_NO_FATAL_FAILURE(vk.create_device());
  const TestPipeline p = make_pipeline(vk, VK_NULL_HANDLE, 1);
  VkCommandBuffer cmd = vk.command_buffer();
  vk.begin(cmd);
  VK(vkCmdBindPipeline)(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
  VK(vkCmdDispatch)(cmd, 1, 1, 1);
  ASSERT_EQ(VK_SUCCESS, VK(vkEndCommandBuffer)(cmd));
  VK(vkDestroyPipeline)(vk.device, p.pipeline, nullptr);
  EXPECT_EQ(0, fakevk_error_count()) << "destroying a recorded pipeline is allowed";
  // The submit itself reports success: misuse goes to the log and the error count, not into the
  // VkResult.
  ASSERT_EQ(VK_SUCCESS, vk.submit(cmd));
  EXPECT_TRUE(logged("error in=vkQueueSubmit what=destroyed_handle kind=pipeline handle=" +
                     hex(p.pipeline)))
      << fakevk_events();

  fakevk_clear_events();
  const TestPipeline q = make_pipeline(vk, VK_NULL_HANDLE, 2);
  VkFence fence;
  ASSERT_EQ(VK_SUCCESS, vk.create_fence(fence));
  vk.begin(cmd);
  VK(vkCmdBindPipeline)(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, q.pipeline);
  VK(vkCmdDispatch)(cmd, 1, 1, 1);
  ASSERT_EQ(VK_SUCCESS, VK(vkEndCommandBuffer)(cmd));
  ASSERT_EQ(VK_SUCCESS, vk.submit(cmd, fence));
  fakevk_fail("vkWaitForFences", fakevk_calls("vkWaitForFences") + 1, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_NE(VK_SUCCESS, VK(vkWaitForFences)(vk.device, 1, &fence, VK_TRUE, UINT64_MAX));
  VK(vkDestroyPipeline)(vk.device, q.pipeline, nullptr);
  EXPECT_TRUE(logged("error in=vkDestroyPipeline what=in_use handle=" + hex(q.pipeline)))
      << fakevk_events();
}

TEST(FakeVk, InjectedLossLastsUntilTheDeviceIsDestroyed) {
  ASSERT_EQ(0, fakevk_script(""));
  Vk vk;
  ASSERT_NO_FATAL_FAILURE(vk.create_device());
  VkFence fence;
  ASSERT_EQ(VK_SUCCESS, vk.create_fence(fence));
  VkCommandBuffer cmd = vk.command_buffer();
  vk.begin(cmd);
  ASSERT_EQ(VK_SUCCESS, VK(vkEndCommandBuffer)(cmd));
  ASSERT_EQ(0, fakevk_fail("vkQueueSubmit", fakevk_calls("vkQueueSubmit") + 1, VK_ERROR_DEVICE_LOST));
  EXPECT_EQ(VK_ERROR_DEVICE_LOST, vk.submit(cmd, fence));
  ASSERT_EQ(0, fakevk_fail(nullptr, 0, 0));

  // Every later call on the device fails, waits included; destroying works.
  VkFence other = VK_NULL_HANDLE;
  // The injected fault was cleared just above, so these failures come from the device's lost state
  // and not from the fault firing again.
  EXPECT_EQ(VK_ERROR_DEVICE_LOST, vk.create_fence(other));
  // The submit failed, so nothing will signal this fence. The wait has no practical time limit and
  // must return at once with the loss.
  EXPECT_EQ(VK_ERROR_DEVICE_LOST, VK(vkWaitForFences)(vk.device, 1, &fence, VK_TRUE, UINT64_MAX));
  EXPECT_EQ(VK_ERROR_DEVICE_LOST, VK(vkDeviceWaitIdle)(vk.device));
  EXPECT_EQ(VK_ERROR_DEVICE_LOST, VK(vkQueueWaitIdle)(vk.queue));
  EXPECT_EQ(VK_ERROR_DEVICE_LOST, VK(vkResetCommandBuffer)(cmd, 0));
  EXPECT_TRUE(logged("vkDeviceWaitIdle device=" + hex(vk.device) + " result=VK_ERROR_DEVICE_LOST lost=1"))
      << fakevk_events();
  VK(vkDestroyFence)(vk.device, fence, nullptr);
  VK(vkDestroyCommandPool)(vk.device, vk.pool, nullptr);
  VK(vkDestroyDevice)(vk.device, nullptr);
  // Cleared before the next lookup, since get() would otherwise ask the destroyed device for
  // vkDestroyInstance.
  vk.device = VK_NULL_HANDLE;
  VK(vkDestroyInstance)(vk.instance, nullptr);
  vk.instance = VK_NULL_HANDLE;
  EXPECT_EQ(0, fakevk_live_objects()) << fakevk_live_list();

  ASSERT_NO_FATAL_FAILURE(vk.create_device());  // a new device works
  EXPECT_EQ(VK_SUCCESS, vk.create_fence(other));
  EXPECT_EQ(VK_SUCCESS, VK(vkDeviceWaitIdle)(vk.device));
  // Calls on a lost device fail but are not misuse, so none of them added to the error count.
  EXPECT_EQ(0, fakevk_error_count()) << fakevk_events();
}

TEST(FakeVk, FailedWaitLeavesTheWorkInFlightUntilTheQueueIsIdle) {
  ASSERT_EQ(0, fakevk_script(""));
  Vk vk;
  ASSERT_NO_FATAL_FAILURE(vk.create_device());
  // The submission uses the first two buffers. The third is the control: destroying it while the
  // others are in flight must log nothing.
  HostBuffer src = vk.buffer(64), dst = vk.buffer(64), spare = vk.buffer(64);
  VkCommandBuffer cmd = vk.command_buffer();
  vk.begin(cmd);
  const VkBufferCopy region{0, 0, 64};
  VK(vkCmdCopyBuffer)(cmd, src.buffer, dst.buffer, 1, &region);
  ASSERT_EQ(VK_SUCCESS, VK(vkEndCommandBuffer)(cmd));
  VkFence fence;
  ASSERT_EQ(VK_SUCCESS, vk.create_fence(fence));
  ASSERT_EQ(VK_SUCCESS, vk.submit(cmd, fence));
  ASSERT_EQ(0, fakevk_fail("vkWaitForFences", fakevk_calls("vkWaitForFences") + 1,
                           VK_ERROR_OUT_OF_DEVICE_MEMORY));
  EXPECT_EQ(VK_ERROR_OUT_OF_DEVICE_MEMORY,
            VK(vkWaitForFences)(vk.device, 1, &fence, VK_TRUE, UINT64_MAX));

  // What the running submission uses may not be reset or freed; the rest may.
  EXPECT_EQ(VK_SUCCESS, VK(vkResetCommandBuffer)(cmd, 0));
  // These calls still return success; the misuse shows only in the log.
  EXPECT_EQ(VK_SUCCESS, VK(vkResetFences)(vk.device, 1, &fence));
  VK(vkFreeMemory)(vk.device, src.memory, nullptr);
  VK(vkDestroyBuffer)(vk.device, dst.buffer, nullptr);
  VK(vkDestroyBuffer)(vk.device, spare.buffer, nullptr);
  // One error each for the command buffer, the fence, the source's memory and the destination
  // buffer. Memory counts as in use through the buffer bound to it, although no command names it.
  EXPECT_EQ(4, fakevk_error_count()) << fakevk_events();
  for (const auto& h : {hex(cmd), hex(fence), hex(src.memory), hex(dst.buffer)})
    EXPECT_TRUE(logged("what=in_use handle=" + h)) << h << "\n" << fakevk_events();

  // Waiting for the queue retires the submission even though the wait on its fence failed.
  // Resetting the same fence afterwards adds no error.
  ASSERT_EQ(VK_SUCCESS, VK(vkQueueWaitIdle)(vk.queue));
  VK(vkFreeMemory)(vk.device, dst.memory, nullptr);
  EXPECT_EQ(VK_SUCCESS, VK(vkResetFences)(vk.device, 1, &fence));
  EXPECT_EQ(4, fakevk_error_count()) << "nothing is in flight after the queue is idle";
}

// A pipeline whose layout has one set of two storage buffers, and sets of
// that layout: what a dispatch bound, the pool's limit, and the set's life
// with its pool and the work that reads it.
TEST(FakeVk, DescriptorSetsAreRecordedAndLiveWithTheirPool) {
  ASSERT_EQ(0, fakevk_script(""));
  Vk vk;
  ASSERT_NO_FATAL_FAILURE(vk.create_device());
  const HostBuffer b = vk.buffer(64);
  VkDescriptorSetLayoutBinding bindings[2] = {
      {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  auto set_info =
      make<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  set_info.bindingCount = 2;
  set_info.pBindings = bindings;
  VkDescriptorSetLayout set_layout;
  ASSERT_EQ(VK_SUCCESS,
            VK(vkCreateDescriptorSetLayout)(vk.device, &set_info, nullptr, &set_layout));
  const TestPipeline p = make_pipeline(vk, VK_NULL_HANDLE, 1, set_layout);

  // A set of this layout takes two of the four descriptors, so there is room for two sets by that
  // measure. The second allocation is refused because maxSets is 1.
  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4};
  auto pool_info = make<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &size;
  VkDescriptorPool pool;
  ASSERT_EQ(VK_SUCCESS, VK(vkCreateDescriptorPool)(vk.device, &pool_info, nullptr, &pool));
  auto alloc = make<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  alloc.descriptorPool = pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &set_layout;
  VkDescriptorSet set, more;
  ASSERT_EQ(VK_SUCCESS, VK(vkAllocateDescriptorSets)(vk.device, &alloc, &set));
  EXPECT_EQ(VK_ERROR_OUT_OF_POOL_MEMORY, VK(vkAllocateDescriptorSets)(vk.device, &alloc, &more));
  const VkDescriptorBufferInfo info{b.buffer, 0, VK_WHOLE_SIZE};
  auto write = make<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
  write.dstSet = set;
  // Binding 0 is left unwritten on purpose; the dispatch record must show 0 for it and the
  // buffer's handle for binding 1.
  write.dstBinding = 1;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  write.pBufferInfo = &info;
  VK(vkUpdateDescriptorSets)(vk.device, 1, &write, 0, nullptr);

  VkCommandBuffer cmd = vk.command_buffer();
  // Captures by reference, so the second recording binds the set allocated later and not the first
  // one.
  const auto record = [&] {
    vk.begin(cmd);
    VK(vkCmdBindPipeline)(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
    VK(vkCmdBindDescriptorSets)(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &set, 0,
                                nullptr);
    VK(vkCmdDispatch)(cmd, 3, 1, 1);
    EXPECT_EQ(VK_SUCCESS, VK(vkEndCommandBuffer)(cmd));
  };
  record();
  VkFence fence;
  ASSERT_EQ(VK_SUCCESS, vk.create_fence(fence));
  ASSERT_EQ(VK_SUCCESS, vk.submit(cmd, fence));
  fakevk_dispatch d;
  // Read right after the submit with no wait: the dispatch is on record by the time vkQueueSubmit
  // returns.
  ASSERT_EQ(0, fakevk_get_dispatch(0, &d));
  EXPECT_EQ(reinterpret_cast<uint64_t>(set), d.descriptor_set);
  EXPECT_EQ(0u, d.bound[0]);
  EXPECT_EQ(reinterpret_cast<uint64_t>(b.buffer), d.bound[1]);
  EXPECT_EQ(0, fakevk_error_count()) << fakevk_events();

  // Work whose wait failed still reads the set: no reset, no write.
  fakevk_fail("vkWaitForFences", fakevk_calls("vkWaitForFences") + 1, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_NE(VK_SUCCESS, VK(vkWaitForFences)(vk.device, 1, &fence, VK_TRUE, UINT64_MAX));
  EXPECT_EQ(VK_SUCCESS, VK(vkResetDescriptorPool)(vk.device, pool, 0));
  EXPECT_TRUE(logged("error in=vkResetDescriptorPool what=in_use handle=" + hex(pool)))
      << fakevk_events();
  ASSERT_EQ(VK_SUCCESS, VK(vkQueueWaitIdle)(vk.queue));

  // A set freed by its pool's reset after it was recorded leaves nothing to run,
  // and a dispatch of the pipeline without a set is an error.
  fakevk_clear_events();
  // The pool holds one set, so this succeeds only because the reset above released the first, even
  // though it was logged as in use.
  ASSERT_EQ(VK_SUCCESS, VK(vkAllocateDescriptorSets)(vk.device, &alloc, &set));
  record();
  ASSERT_EQ(VK_SUCCESS, VK(vkResetDescriptorPool)(vk.device, pool, 0));
  // The fence was signalled by the first submission, and Vulkan wants it unsignalled before it
  // goes into another submit.
  ASSERT_EQ(VK_SUCCESS, VK(vkResetFences)(vk.device, 1, &fence));
  ASSERT_EQ(VK_SUCCESS, vk.submit(cmd, fence));
  EXPECT_TRUE(logged("error in=vkQueueSubmit what=destroyed_handle kind=descriptor_set handle=" +
                     hex(set)))
      << fakevk_events();
  vk.begin(cmd);
  VK(vkCmdBindPipeline)(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
  // This error is logged while recording, under vkCmdDispatch, unlike the destroyed set, which is
  // noticed at submit.
  VK(vkCmdDispatch)(cmd, 1, 1, 1);
  EXPECT_TRUE(logged("error in=vkCmdDispatch what=no_descriptor_set")) << fakevk_events();
  // The in_use error from the first pool reset is not among these two, so clearing the events
  // starts the error count again as well.
  EXPECT_EQ(2, fakevk_error_count()) << fakevk_events();

  // Destroying the pool takes its sets with it, so no set needs freeing before the live list is
  // searched.
  VK(vkDestroyDescriptorPool)(vk.device, pool, nullptr);
  VK(vkDestroyDescriptorSetLayout)(vk.device, set_layout, nullptr);
  destroy(vk, p);
  EXPECT_EQ(std::string(fakevk_live_list()).find("descriptor"), std::string::npos)
      << fakevk_live_list();
}

// Scripted downloads stand for device results: each copy into host-visible
// memory takes the next scripted bytes, every other copy runs as recorded.
TEST(FakeVk, ScriptedDownloadsReplaceTheCopiedBytes) {
  ASSERT_EQ(0, fakevk_script("download 0102030405060708\ndownload 0a0b\n"));
  Vk vk;
  ASSERT_NO_FATAL_FAILURE(vk.create_device());
  HostBuffer host = vk.buffer(16), local = vk.buffer(16, 0);
  VkCommandBuffer cmd = vk.command_buffer();
  // Records the same command buffer again for each copy and submits it without a fence. The region
  // reads source offset, destination offset, size.
  const auto run = [&](const HostBuffer& from, const HostBuffer& to, VkBufferCopy region) {
    vk.begin(cmd);
    VK(vkCmdCopyBuffer)(cmd, from.buffer, to.buffer, 1, &region);
    ASSERT_EQ(VK_SUCCESS, VK(vkEndCommandBuffer)(cmd));
    ASSERT_EQ(VK_SUCCESS, vk.submit(cmd));
  };
  for (int i = 0; i < 16; ++i) host.mapped[i] = static_cast<unsigned char>(i);
  run(host, local, {0, 0, 8});  // an upload: not served
  // Overwrites the bytes just uploaded, so that what is found later must have come from a copy or
  // a scripted download.
  std::memset(host.mapped, 0xEE, 16);
  run(local, host, {0, 4, 8});   // the first scripted bytes
  run(local, host, {0, 0, 4});   // two scripted bytes for a copy of four: refused, copied
  run(local, host, {4, 12, 4});  // nothing scripted left
  // Bytes 4 to 11 are the first script line. Bytes 0 to 3 and 12 to 15 are real copies of the
  // uploaded values 0 to 3 and 4 to 7.
  const unsigned char expected[16] = {0, 1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8, 4, 5, 6, 7};
  EXPECT_EQ(0, std::memcmp(host.mapped, expected, sizeof expected));
  // A single error shows that the refused two-byte entry was used up: had it stayed, the last copy
  // of four bytes would have been refused as well.
  EXPECT_EQ(1, fakevk_error_count()) << fakevk_events();
  EXPECT_TRUE(logged("what=download_size scripted=2 copied=4")) << fakevk_events();
}

TEST(FakeVk, CountsLiveObjects) {
  Vk vk;
  ASSERT_NO_FATAL_FAILURE(vk.create_device());
  HostBuffer b = vk.buffer(16);
  vk.command_buffer();
  VkFence fence;
  ASSERT_EQ(VK_SUCCESS, vk.create_fence(fence));
  // Instance, device, buffer, memory, command pool, command buffer and fence make seven. The queue
  // is fetched, not created, and does not count.
  EXPECT_EQ(7, fakevk_live_objects()) << fakevk_live_list();
  EXPECT_NE(nullptr, std::strstr(fakevk_live_list(), "command_buffer=0x"));

  // The command buffer goes with its pool, so it is not freed separately and the count still
  // reaches 0.
  VK(vkDestroyCommandPool)(vk.device, vk.pool, nullptr);
  VK(vkDestroyFence)(vk.device, fence, nullptr);
  VK(vkDestroyBuffer)(vk.device, b.buffer, nullptr);
  VK(vkFreeMemory)(vk.device, b.memory, nullptr);
  VK(vkDestroyDevice)(vk.device, nullptr);
  vk.device = VK_NULL_HANDLE;
  VK(vkDestroyInstance)(vk.instance, nullptr);
  EXPECT_EQ(0, fakevk_live_objects()) << fakevk_live_list();
  EXPECT_EQ(0, fakevk_error_count()) << fakevk_events();
}

// A new pool's queries start out neither reset nor written, which the two query cases below depend
// on.
VkQueryPool timestamp_pool(Vk& vk) {
  auto info = make<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
  info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  info.queryCount = 2;
  VkQueryPool pool = VK_NULL_HANDLE;
  EXPECT_EQ(VK_SUCCESS, VK(vkCreateQueryPool)(vk.device, &info, nullptr, &pool));
  return pool;
}

// Mistakes a real driver would not forgive are logged as errors.
TEST(FakeVk, LogsUseErrors) {
  // Pairs the text expected in the log with a function that commits that one mistake on a new
  // device, command buffer and 16-byte buffer. The lambdas name their first parameter vk because
  // the VK macro needs it.
  struct Case {
    const char* what;
    std::function<void(Vk&, VkCommandBuffer, const HostBuffer&)> misuse;
  };
  const Case kCases[] = {
      {"what=not_recording",
       [](Vk& vk, VkCommandBuffer cmd, const HostBuffer& b) {
         VK(vkCmdFillBuffer)(cmd, b.buffer, 0, 16, 0);
       }},
      {"what=not_executable",
       [](Vk& vk, VkCommandBuffer cmd, const HostBuffer&) {
         vk.begin(cmd);
         // Submitted while still recording, since vkEndCommandBuffer was left out.
         vk.submit(cmd);
       }},
      {"what=copy_out_of_bounds",
       [](Vk& vk, VkCommandBuffer cmd, const HostBuffer& b) {
         vk.begin(cmd);
         // The source range 0 to 16 fits, but the destination ends at 8 + 16 = 24 in a 16-byte
         // buffer.
         const VkBufferCopy region{0, 8, 16};
         VK(vkCmdCopyBuffer)(cmd, b.buffer, b.buffer, 1, &region);
       }},
      {"what=fill_out_of_bounds",
       [](Vk& vk, VkCommandBuffer cmd, const HostBuffer& b) {
         vk.begin(cmd);
         // Ends at 4 + 16 = 20, past the 16 bytes.
         VK(vkCmdFillBuffer)(cmd, b.buffer, 4, 16, 0);
       }},
      {"what=destroyed_handle",
       [](Vk& vk, VkCommandBuffer, const HostBuffer& b) {
         VK(vkDestroyBuffer)(vk.device, b.buffer, nullptr);
         // The first destroy is correct; this second one names a handle that no longer exists.
         VK(vkDestroyBuffer)(vk.device, b.buffer, nullptr);
       }},
      // Query 0 is reset and written, query 1 of the new pool only written.
      {"what=query_not_reset",
       [](Vk& vk, VkCommandBuffer cmd, const HostBuffer&) {
         const VkQueryPool pool = timestamp_pool(vk);
         vk.begin(cmd);
         VK(vkCmdResetQueryPool)(cmd, pool, 0, 1);
         VK(vkCmdWriteTimestamp)(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, 0);
         VK(vkCmdWriteTimestamp)(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, 1);
         VK(vkEndCommandBuffer)(cmd);
         EXPECT_EQ(VK_SUCCESS, vk.submit(cmd));
       }},
      // Without a wait an unwritten query is only not ready; waiting for it is an error.
      {"what=query_not_written",
       [](Vk& vk, VkCommandBuffer, const HostBuffer&) {
         const VkQueryPool pool = timestamp_pool(vk);
         uint64_t ticks[2] = {};
         EXPECT_EQ(VK_NOT_READY, VK(vkGetQueryPoolResults)(vk.device, pool, 0, 2, sizeof ticks,
                                                           ticks, 8, VK_QUERY_RESULT_64_BIT));
         EXPECT_EQ(VK_NOT_READY,
                   VK(vkGetQueryPoolResults)(vk.device, pool, 0, 2, sizeof ticks, ticks, 8,
                                             VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT));
       }},
  };
  for (const Case& c : kCases) {
    ASSERT_EQ(0, fakevk_script(""));
    Vk vk;
    ASSERT_NO_FATAL_FAILURE(vk.create_device());
    const HostBuffer b = vk.buffer(16);
    VkCommandBuffer cmd = vk.command_buffer();
    c.misuse(vk, cmd, b);
    // Exactly one, so a case fails if its setup causes a second error or if the mistake is
    // reported twice.
    EXPECT_EQ(1, fakevk_error_count()) << c.what << "\n" << fakevk_events();
    EXPECT_TRUE(logged(c.what)) << fakevk_events();
  }
}

// In its own process (as under CTest) the first use reads FAKEVK_SCENARIO.
TEST(FakeVk, LoadsTheScenarioFileAtFirstUse) {
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/fakevk_scenario_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "device From File\ntype virtual\n";
  // The terminating null is left out, so the file holds just the text.
  ASSERT_EQ(static_cast<ssize_t>(sizeof text - 1), write(fd, text, sizeof text - 1));
  close(fd);
  // Has to be set before the first Vulkan call in create_instance(). By the time that returns the
  // scenario has been read, so the variable and the file can both go before the device is queried.
  setenv("FAKEVK_SCENARIO", path, 1);
  Vk vk;
  ASSERT_EQ(VK_SUCCESS, vk.create_instance());
  unsetenv("FAKEVK_SCENARIO");
  std::remove(path);
  VkPhysicalDeviceProperties props;
  VK(vkGetPhysicalDeviceProperties)(vk.physical_devices().at(0), &props);
  EXPECT_STREQ("From File", props.deviceName);
  EXPECT_EQ(VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, props.deviceType);
}

// The library, linked into a program beside the stand-in, opens it.
TEST(FakeVk, LibraryDeviceComesFromTheStandIn) {
  gx::Device& d = gx::device();
  // No scenario is set, so this is the name of the default device.
  EXPECT_EQ("Fake GPU", d.name);
  EXPECT_EQ(1, fakevk_calls("vkCreateDevice"));
  EXPECT_TRUE(logged("vkCreateInstance api=1.2.0 app=VornTarsel")) << fakevk_events();
  EXPECT_EQ(0, fakevk_error_count()) << fakevk_events();
}

}  // namespace
