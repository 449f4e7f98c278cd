// Choosing and creating the device against scripted implementations.
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/engine.h"

#include "fake_fixture.h"
#include "runtime/vk_internal.h"
#include "support/environment.h"

namespace {

using fixture::failure_of;

// One scripted set of devices with its environment and the expected outcome. The code decides how
// expect is read: at 0 it is the name of the chosen device, at other values the full error text.
struct SelectionCase {
  const char* name;
  const char* scenario;
  const char* env;     // "VAR=value" lines set before the device is made
  int code;            // 0: success
  const char* expect;  // chosen device name, or the error message
};

// Eleven devices, so that index 10 exists and the number bases give different answers: "010" is 10
// in decimal (D10) but 8 in octal (D8), and "0x1" stops at the x and gives 0 (D0) where
// hexadecimal would give 1 (D1).
constexpr const char* kElevenDevices =
    "device D0\ndevice D1\ndevice D2\ndevice D3\ndevice D4\ndevice D5\ndevice D6\n"
    "device D7\ndevice D8\ndevice D9\ndevice D10\n";

// The order of criteria shows in pairs of rows. Device type comes before FP64, and FP64 before
// heap size: B with 4G beats A with 16G because A lacks FP64, and the same two devices swap places
// once VORN_VULKAN_NO_FP64=1 takes FP64 out of the comparison. An index that names no device gives
// -40, a device that exists but cannot be used gives -41. The limits are inclusive: 16384 bytes of
// shared memory pass, 16383 do not.
const SelectionCase kSelection[] = {
    {"fp64_beats_heap",
     "device A\nfeatures shaderFloat64=0\nheap size=16G flags=device_local\nheap size=1G\n"
     "device B\nheap size=4G flags=device_local\nheap size=1G\n",
     "", 0, "B"},
    {"no_fp64_env_then_heap_wins",
     "device A\nfeatures shaderFloat64=0\nheap size=16G flags=device_local\nheap size=1G\n"
     "device B\nheap size=4G flags=device_local\nheap size=1G\n",
     "VORN_VULKAN_NO_FP64=1", 0, "A"},
    {"same_type_and_fp64_larger_heap_wins",
     "device Small\nheap size=4G flags=device_local\nheap size=1G\n"
     "device Large\nheap size=6G flags=device_local\nheap size=1G\n",
     "", 0, "Large"},
    // Equal type, FP64 and heap: the first listed stays chosen.
    {"ties_go_to_the_first", "device First\ndevice Second\n", "", 0, "First"},
    {"score_beats_fp64", "device Int\ntype integrated\ndevice Disc\nfeatures shaderFloat64=0\n", "",
     0, "Disc"},
    {"cpu_alone_is_refused", "device llvmpipe\ntype cpu\n", "", -41,
     "No suitable Vulkan GPU; #0 llvmpipe: CPU device, used only when chosen with "
     "VORN_VULKAN_DEVICE=0"},
    {"cpu_named_by_its_index", "device Old\napi 1.1.0\ndevice lavapipe\ntype cpu\n", "", -41,
     "No suitable Vulkan GPU; #0 Old: Vulkan 1.2 is required; #1 lavapipe: CPU device, used only "
     "when chosen with VORN_VULKAN_DEVICE=1"},
    {"cpu_by_index", "device llvmpipe\ntype cpu\n", "VORN_VULKAN_DEVICE=0", 0, "llvmpipe"},
    {"other_type_scores_above_cpu", "device C\ntype cpu\ndevice O\ntype other\n", "", 0, "O"},
    {"every_rejection_named",
     "device Old\napi 1.1.0\ndevice NoBda\nfeatures bufferDeviceAddress=0\n"
     "device Narrow\nlimits size=256,8,1\ndevice SmallPush\nlimits push=64\n"
     "device NoCompute\nqueue flags=graphics|transfer count=1\ndevice Cpu\ntype cpu\n",
     "", -41,
     "No suitable Vulkan GPU; #0 Old: Vulkan 1.2 is required; #1 NoBda: GPU without "
     "bufferDeviceAddress; #2 Narrow: insufficient compute limits; #3 SmallPush: insufficient "
     "compute limits; #4 NoCompute: no compute queue; #5 Cpu: CPU device, used only when chosen "
     "with VORN_VULKAN_DEVICE=5"},
    {"limits_at_the_minimum",
     "device Edge\nlimits invocations=256 size=256,16,1 push=128 shared=16384\n", "", 0, "Edge"},
    {"small_shared_memory", "device Tiny\nlimits shared=16383\n", "", -41,
     "No suitable Vulkan GPU; #0 Tiny: insufficient compute limits"},
    {"index_out_of_range", "device Only\n", "VORN_VULKAN_DEVICE=1", -40,
     "VORN_VULKAN_DEVICE index out of range"},
    {"negative_index", "device Only\n", "VORN_VULKAN_DEVICE=-1", -40,
     "VORN_VULKAN_DEVICE index out of range"},
    // Beyond int (and long): out of range, not wrapped round to device 0.
    {"index_beyond_int", "device Only\n", "VORN_VULKAN_DEVICE=4294967296", -40,
     "VORN_VULKAN_DEVICE index out of range"},
    {"index_beyond_long", "device Only\n", "VORN_VULKAN_DEVICE=-99999999999999999999", -40,
     "VORN_VULKAN_DEVICE index out of range"},
    {"index_without_digits_is_zero", "device Zero\ndevice One\n", "VORN_VULKAN_DEVICE=abc", 0, "Zero"},
    {"index_parsed_like_atoi", "device Zero\ndevice One\n", "VORN_VULKAN_DEVICE= +1x", 0, "One"},
    // Decimal whatever it looks like: no octal, no hexadecimal.
    {"index_with_leading_zero_is_decimal", kElevenDevices, "VORN_VULKAN_DEVICE=010", 0, "D10"},
    {"index_is_not_hexadecimal", kElevenDevices, "VORN_VULKAN_DEVICE=0x1", 0, "D0"},
    {"empty_index_is_automatic", "device C\ntype cpu\ndevice G\n", "VORN_VULKAN_DEVICE=", 0, "G"},
    {"index_names_unsuitable_device", "device G\ndevice NoQ\nqueue flags=transfer count=1\n",
     "VORN_VULKAN_DEVICE=1", -41, "NoQ: no compute queue"},
    {"empty_queue_family_does_not_count", "device Z\nqueue flags=compute|graphics count=0\n", "",
     -41, "No suitable Vulkan GPU; #0 Z: no compute queue"},
    {"no_device", "no_devices\n", "", -40, "No Vulkan device"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class Selection : public testing::TestWithParam<SelectionCase> {};

// Scripts the devices, sets the environment and then makes the device, in that order, since the
// first call to gx::device() reads both.
TEST_P(Selection, ChoosesOrExplains) {
  const SelectionCase& c = GetParam();
  fixture::script(c.scenario);
  support::set_environment(c.env);
  std::string chosen;
  // A failure leaves chosen empty and fills f; a success leaves f.code at 0. The code is therefore
  // compared first, and it then selects which of the two strings is held against expect.
  const auto f = failure_of([&] { chosen = gx::device().name; });
  EXPECT_EQ(f.code, c.code) << f.message;
  EXPECT_EQ(c.code == 0 ? chosen : f.message, c.expect);
  // After a success the device stays alive for later calls, so a count of zero can be demanded
  // just for failures, where the instance made for the search must be gone again.
  if (c.code != 0) {
    EXPECT_EQ(fakevk_live_objects(), 0) << fakevk_live_list();
  }
}

// The case name becomes part of the test name, so it must be unique within the table and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Devices, Selection, testing::ValuesIn(kSelection),
                         [](const auto& info) { return std::string(info.param.name); });

// Like SelectionCase, but for the steps around the choice: loader, instance, command loading,
// enumeration, device and pipeline layout. Here a success expects an empty message, not a device
// name.
struct InstanceCase {
  const char* name;
  const char* scenario;
  const char* env;
  int code;
  const char* message;  // error message, or "" on success
};

// A failed Vulkan call becomes 3000 plus the magnitude of its VkResult: -4 gives 3004, and the
// positive VK_INCOMPLETE (5) gives 3005. An incompatible driver is the exception and is reported
// as -40, as no driver at all. In the two rows with a pair of missing commands the message follows
// the library's loading order: vkGetDeviceProcAddr is scripted first, yet vkCreateDevice is named.
const InstanceCase kInstance[] = {
    {"loader_without_version_is_1_0", "loader absent\n", "", -41,
     "Vulkan 1.2 loader/runtime is required"},
    {"loader_1_1", "loader 1.1.7\n", "", -41, "Vulkan 1.2 loader/runtime is required"},
    {"loader_1_2_0", "loader 1.2.0\n", "", 0, ""},
    {"no_create_instance", "missing vkCreateInstance\n", "", -40, "Vulkan loader is unusable"},
    {"incompatible_driver", "fail vkCreateInstance 0 VK_ERROR_INCOMPATIBLE_DRIVER\n", "", -40,
     "No Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER)"},
    {"instance_out_of_memory", "fail vkCreateInstance 1 VK_ERROR_OUT_OF_HOST_MEMORY\n", "", 3001,
     "vkCreateInstance: VK_ERROR_OUT_OF_HOST_MEMORY (-1)"},
    {"first_missing_instance_command",
     "missing vkGetDeviceProcAddr\nmissing vkCreateDevice\n", "", -40,
     "Missing Vulkan instance function vkCreateDevice"},
    {"first_missing_device_command", "missing vkQueueSubmit\nmissing vkCmdDispatch\n", "", -40,
     "Missing Vulkan device function vkCmdDispatch"},
    {"enumeration_fails", "fail vkEnumeratePhysicalDevices 1 VK_ERROR_INITIALIZATION_FAILED\n", "",
     3003, "vkEnumeratePhysicalDevices: VK_ERROR_INITIALIZATION_FAILED (-3)"},
    {"enumeration_incomplete", "fail vkEnumeratePhysicalDevices 2 VK_INCOMPLETE\n", "", 3005,
     "vkEnumeratePhysicalDevices: VK_INCOMPLETE (5)"},
    {"create_device_fails", "fail vkCreateDevice 1 VK_ERROR_DEVICE_LOST\n", "", 3004,
     "vkCreateDevice: VK_ERROR_DEVICE_LOST (-4)"},
    {"layout_fails", "fail vkCreatePipelineLayout 1 VK_ERROR_OUT_OF_DEVICE_MEMORY\n", "", 3002,
     "vkCreatePipelineLayout: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)"},
    {"validation_missing_is_retried", "", "VORN_VULKAN_VALIDATION=1", 0, ""},
};

void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

class Instance : public testing::TestWithParam<InstanceCase> {};

TEST_P(Instance, CreatesOrFailsCleanly) {
  const InstanceCase& c = GetParam();
  fixture::script(c.scenario);
  support::set_environment(c.env);
  const auto f = failure_of([] { gx::device(); });
  EXPECT_EQ(f.code, c.code);
  EXPECT_EQ(f.message, c.message);
  if (c.code != 0) {
    EXPECT_EQ(fakevk_live_objects(), 0) << fakevk_live_list();
    EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
  }
}

INSTANTIATE_TEST_SUITE_P(Bringup, Instance, testing::ValuesIn(kInstance),
                         [](const auto& info) { return std::string(info.param.name); });

// The scripted failure hits one vkCreateDevice call, so the second attempt succeeds. What survives
// the failure is the loader entry point; the instance does not.
TEST(Bringup, FailedDeviceIsRetriedWithoutSearchingAgain) {
  fixture::script("fail vkCreateDevice 1 VK_ERROR_OUT_OF_HOST_MEMORY\n");
  EXPECT_EQ(failure_of([] { gx::device(); }).code, 3001);
  EXPECT_EQ(fakevk_live_objects(), 0) << fakevk_live_list();
  const PFN_vkGetInstanceProcAddr entry = gx::g_gipa;
  ASSERT_NE(entry, nullptr);
  gx::Device& d = gx::device();
  EXPECT_EQ(d.name, "Fake GPU");
  EXPECT_EQ(gx::g_gipa, entry);
  // The failed attempt destroyed its instance, so the retry had to create another. The call after
  // that returns the same Device and leaves the count at 2.
  EXPECT_EQ(fixture::event_lines("vkCreateInstance"), 2);
  EXPECT_EQ(&gx::device(), &d);
  EXPECT_EQ(fixture::event_lines("vkCreateInstance"), 2);
}

// The debug extension is on offer, yet the expected line has an empty extension list, written as
// "-": being listed is not a reason to enable it.
TEST(Bringup, InstanceAsksForExactlyWhatIsNeeded) {
  fixture::script("instance_extension VK_EXT_debug_utils\n");
  gx::device();
  const std::string line = fixture::event_line("vkCreateInstance");
  for (const char* part : {"api=1.2.0", "app=VornTarsel", "app_version=0", "engine=vorn_gpu",
                           "engine_version=0", "flags=0x0", "extensions=-", "layers=-"})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
}

// Flag 0x1 is VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR. Vulkan allows it just together
// with the extension, so the two are checked as a pair.
TEST(Bringup, PortabilityEnumerationWhenListed) {
  fixture::script("instance_extension VK_KHR_portability_enumeration\n");
  gx::device();
  const std::string line = fixture::event_line("vkCreateInstance");
  EXPECT_NE(line.find("flags=0x1"), std::string::npos) << line;
  EXPECT_NE(line.find("extensions=VK_KHR_portability_enumeration"), std::string::npos) << line;
}

// The script lists no layer, so the first creation, which asks for validation, is turned down, and
// a second one follows without it. The index given to event_line counts from 0.
TEST(Bringup, ValidationLayerRetriedWithout) {
  fixture::script("");
  setenv("VORN_VULKAN_VALIDATION", "1", 1);
  gx::device();
  EXPECT_NE(fixture::event_line("vkCreateInstance", 0).find("layers=VK_LAYER_KHRONOS_validation"),
            std::string::npos);
  EXPECT_NE(fixture::event_line("vkCreateInstance", 1).find("layers=-"), std::string::npos);
}

// The layer is listed each time, so "layers=-" can come from the variable's value alone. "10" and
// "1 " rule out a prefix or numeric comparison: the value must be exactly "1".
TEST(Bringup, ValidationLayerUsedWhenPresentAndOnlyForOne) {
  for (const char* value : {"true", "0", "10", "1 ", ""}) {
    fixture::script("layer VK_LAYER_KHRONOS_validation\n");
    setenv("VORN_VULKAN_VALIDATION", value, 1);
    // One process per device: probe the instance stage alone here.
    gx::Device d;
    gx::create_instance(d);
    EXPECT_NE(fixture::event_line("vkCreateInstance").find("layers=-"), std::string::npos) << value;
    // This instance belongs to the local Device and not to the one gx::device() keeps, so each
    // round destroys its own.
    gx::vkDestroyInstance(d.instance, nullptr);
  }
  fixture::script("layer VK_LAYER_KHRONOS_validation\n");
  setenv("VORN_VULKAN_VALIDATION", "1", 1);
  gx::device();
  // With the layer present the first creation succeeds, so there is no retry to count.
  EXPECT_EQ(fixture::event_lines("vkCreateInstance"), 1);
  EXPECT_NE(fixture::event_line("vkCreateInstance").find("layers=VK_LAYER_KHRONOS_validation"),
            std::string::npos);
}

// Both queue families can compute; the second is taken because it has graphics as well, although
// the first offers more queues.
TEST(Bringup, DeviceFeaturesExtensionsAndLayout) {
  fixture::script(
      "device G\nqueue flags=compute|transfer count=2\nqueue flags=compute|graphics count=1\n"
      "extension VK_KHR_portability_subset\nextension VK_EXT_memory_budget\n"
      "extension VK_KHR_swapchain\n");
  gx::Device& d = gx::device();
  EXPECT_EQ(d.queue_family, 1u);
  EXPECT_TRUE(d.has_fp64);
  EXPECT_TRUE(d.has_memory_budget);
  EXPECT_DOUBLE_EQ(d.memory_gb, 8.0);
  // The features travel in the pNext chain, and Vulkan then requires pEnabledFeatures to be null.
  // VK_KHR_portability_subset must be enabled on a device that lists it.
  const std::string line = fixture::event_line("vkCreateDevice");
  for (const char* part : {"queue_family=1", "queue_count=1", "priority=1", "shaderFloat64=1",
                           "shaderInt64=1", "bufferDeviceAddress=1", "enabled_features=null",
                           "extensions=VK_KHR_portability_subset ", "layers=-"})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  // No descriptor set layouts, since kernels get buffer addresses through push constants. The
  // single range reads as stage:offset:size: 0x20 is the compute stage, with 128 bytes from offset
  // 0, the same 128 the device choice demands as a minimum.
  const std::string layout = fixture::event_line("vkCreatePipelineLayout");
  EXPECT_NE(layout.find("set_layouts=0"), std::string::npos) << layout;
  EXPECT_NE(layout.find("push_ranges=0x20:0:128"), std::string::npos) << layout;
}

// Graphics is a preference and not a condition: the transfer family at index 0 is skipped and the
// compute family at 1 is accepted.
TEST(Bringup, ComputeOnlyQueueAccepted) {
  fixture::script("device G\nqueue flags=transfer count=1\nqueue flags=compute count=1\n");
  EXPECT_EQ(gx::device().queue_family, 1u);
}

// The default device supports FP64, so the 0 in the creation call comes from the variable. The
// feature is left disabled on the device, not just hidden in has_fp64.
TEST(Bringup, NoFp64EnvCreatesDeviceWithoutIt) {
  fixture::script("");
  setenv("VORN_VULKAN_NO_FP64", "1", 1);
  gx::Device& d = gx::device();
  EXPECT_FALSE(d.has_fp64);
  EXPECT_NE(fixture::event_line("vkCreateDevice").find("shaderFloat64=0"), std::string::npos);
}

// The total is the largest device-local heap, 6G or 6144 MiB: not the 8G sum of both, nor the 32G
// host heap. Free memory is -1, meaning unknown, when the device lists no budget extension.
TEST(MemoryInfo, WithoutBudget) {
  fixture::script("device G\nheap size=2G flags=device_local\nheap size=6G flags=device_local\n"
                  "heap size=32G\nmemtype flags=device_local heap=1\n"
                  "memtype flags=host_visible|host_coherent heap=2\n");
  double free_mib = 0, total_mib = 0;
  gx::memory_info(gx::device(), free_mib, total_mib);
  EXPECT_EQ(free_mib, -1.0);
  EXPECT_EQ(total_mib, 6.0 * 1024);
}

// Free memory is budget minus usage, 3G - 1G = 2048 MiB, while the total stays the heap's own 8G
// and is not cut to the budget.
TEST(MemoryInfo, WithBudget) {
  fixture::script("device G\nextension VK_EXT_memory_budget\nbudget heap=0 budget=3G usage=1G\n");
  double free_mib = 0, total_mib = 0;
  gx::memory_info(gx::device(), free_mib, total_mib);
  EXPECT_EQ(total_mib, 8.0 * 1024);
  EXPECT_EQ(free_mib, 2.0 * 1024);
}

TEST(MemoryInfo, NoDeviceLocalHeap) {
  fixture::script("device G\nheap size=1G\nmemtype flags=host_visible|host_coherent heap=0\n");
  // The total starts at 1 so that the 0 expected below must have been written by memory_info.
  double free_mib = 0, total_mib = 1;
  gx::memory_info(gx::device(), free_mib, total_mib);
  EXPECT_EQ(free_mib, -1.0);
  EXPECT_EQ(total_mib, 0.0);
  EXPECT_EQ(gx::device().memory_gb, 0.0);
}

}  // namespace

namespace {

// Four threads race to the first vg::dev(). A count of one for each creation call means the losers
// waited for the winner's device and did not build one to throw away.
TEST(Bringup, ConcurrentFirstCallsMakeOneDevice) {
  fixture::script("");
  gx::Device* seen[4] = {};
  std::vector<std::thread> threads;
  // The captured reference names the array element itself, so each thread writes its own slot and
  // needs no lock; the slots are read after all threads have joined.
  for (auto& s : seen) threads.emplace_back([&s] { s = &vg::dev(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(fakevk_calls("vkCreateInstance"), 1);
  EXPECT_EQ(fakevk_calls("vkCreateDevice"), 1);
  EXPECT_EQ(gx::g_kernel_count, 2);  // radix, projection
}

}  // namespace
