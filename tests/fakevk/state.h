// All state of fakevk: the scenario, the live objects, the event log and the
// counters, behind one mutex. Commands reach it through a Call.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "fakevk.h"
#include "scenario.h"

namespace fakevk {

using Handle = uint64_t;

// vendorID of every physical device; deviceID is its scenario index + 1.
constexpr uint32_t kVendorId = 0xFA4E;
inline uint32_t device_id(int index) { return static_cast<uint32_t>(index + 1); }

template <class H>
Handle id(H handle) {
  return static_cast<Handle>(reinterpret_cast<uintptr_t>(handle));
}
template <class H>
H as(Handle value) {
  return reinterpret_cast<H>(static_cast<uintptr_t>(value));
}

struct FreeBytes {
  void operator()(unsigned char* p) const { std::free(p); }
};

struct Instance {
  Handle parent = 0;
  std::vector<Handle> physical;  // its physical devices, in scenario order
};

// A physical device as enumerated by one instance; not a created object.
struct PhysicalDevice {
  Handle instance = 0;
  int index = 0;  // into the scenario's devices
};

struct Device {
  Handle parent = 0;  // instance
  int physical = 0;   // index into the scenario's devices
  bool float64 = false;
  bool int64 = false;
  bool buffer_device_address = false;
  std::map<std::pair<uint32_t, uint32_t>, Handle> queues;  // (family, index)
  // After an injected VK_ERROR_DEVICE_LOST every later call on the device
  // that returns a VkResult gives VK_ERROR_DEVICE_LOST too, as on a real GPU.
  bool lost = false;
  // Submissions whose wait failed, by fence: they may still be running until
  // the queue or the device is idle, so what they use must not be touched.
  std::map<Handle, std::set<Handle>> in_flight;
  // The timestamp clock: one tick per workgroup a dispatch runs.
  uint64_t clock = 0;
};

struct Queue {
  Handle device = 0;
  uint32_t family = 0;
};

struct Buffer {
  Handle parent = 0;  // device
  VkDeviceSize size = 0;
  VkBufferUsageFlags usage = 0;
  Handle memory = 0;  // 0 until bound
  VkDeviceSize memory_offset = 0;
  uint64_t address = 0;
};

struct Memory {
  Handle parent = 0;  // device
  VkDeviceSize size = 0;
  uint32_t type = 0;
  uint32_t heap = 0;
  bool device_address = false;
  bool mapped = false;
  std::unique_ptr<unsigned char, FreeBytes> bytes;
};

struct ShaderModule {
  Handle parent = 0;  // device
  uint64_t code_size = 0;
  uint64_t hash = 0;
};

struct PipelineLayout {
  Handle parent = 0;  // device
  std::vector<Handle> set_layouts;
  std::vector<VkPushConstantRange> push_ranges;
};

struct Pipeline {
  Handle parent = 0;  // device
  Handle layout = 0;
  uint64_t shader_size = 0;
  uint64_t shader_hash = 0;
  // Of its layout when it was made (the layout may go before the pipeline).
  std::vector<Handle> set_layouts;
  bool push_constants = false;
};

struct DescriptorSetLayout {
  Handle parent = 0;  // device
  std::map<uint32_t, VkDescriptorSetLayoutBinding> bindings;  // by binding number
};

struct DescriptorPool {
  Handle parent = 0;  // device
  uint32_t max_sets = 0;
  std::map<VkDescriptorType, uint32_t> capacity;  // descriptors of each type
  uint32_t sets = 0;                              // allocated since the last reset
  std::map<VkDescriptorType, uint32_t> used;
};

// What vkUpdateDescriptorSets wrote into one binding of a set.
struct Descriptor {
  Handle buffer = 0;
  VkDeviceSize offset = 0;
  VkDeviceSize range = 0;
};

// Freed with its pool, at a reset or its destruction.
struct DescriptorSet {
  Handle parent = 0;  // device
  Handle pool = 0;
  Handle layout = 0;
  std::map<uint32_t, Descriptor> written;  // by binding number
};

// The driver's data: one key per pipeline made through the cache.
struct PipelineCache {
  Handle parent = 0;  // device
  std::set<uint64_t> keys;
};

struct CommandPool {
  Handle parent = 0;  // device
  uint32_t family = 0;
  VkCommandPoolCreateFlags flags = 0;
};

// A query needs a reset before each write, a new pool's queries too.
enum class Query { Unreset, Reset, Written };

struct QueryPool {
  Handle parent = 0;  // device
  std::vector<Query> state;
  std::vector<uint64_t> values;
};

struct Copy {
  Handle src = 0;
  Handle dst = 0;
  std::vector<VkBufferCopy> regions;
};

struct Fill {
  Handle buffer = 0;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;  // resolved, never VK_WHOLE_SIZE
  uint32_t data = 0;
};

struct ResetQueries {
  Handle pool = 0;
  uint32_t first = 0;
  uint32_t count = 0;
};

struct Timestamp {
  Handle pool = 0;
  uint32_t query = 0;
};

using Recorded =
    std::variant<Copy, Fill, fakevk_dispatch, fakevk_barrier, ResetQueries, Timestamp>;

enum class Recording { Initial, Recording, Executable, Invalid };

struct CommandBuffer {
  Handle parent = 0;  // device
  Handle pool = 0;
  Recording state = Recording::Initial;
  VkCommandBufferUsageFlags usage = 0;
  int recorded = 0;        // vkCmd* calls since begin
  fakevk_dispatch next{};  // bound pipeline and push constants so far
  std::vector<Recorded> commands;
};

struct Fence {
  Handle parent = 0;  // device
  bool signalled = false;
  // What the last submission signalling it uses: its command buffers, the
  // fence, and the buffers and memory its commands reach.
  std::set<Handle> uses;
};

// Every object type has `parent`: its instance or device (0 for an instance).
template <class T>
struct Objects {
  const char* kind;
  std::map<Handle, T> live;
};

struct State {
  std::mutex mutex;
  bool loaded = false;
  Scenario scenario;

  Handle next_handle = 0x1000;                  // never reset, so stale handles stay unknown
  uint64_t next_address = 0xF000'0000'0000ull;  // outside the host's address space

  std::map<std::string, int> calls;
  std::string log;
  int errors = 0;
  int submits = 0;
  std::vector<fakevk_dispatch> dispatches;
  std::vector<fakevk_barrier> barriers;
  int executed = 0;  // dispatches and barriers filed since the log was cleared
  std::set<Handle> destroyed;

  Objects<Instance> instances{"instance", {}};
  Objects<Device> devices{"device", {}};
  Objects<Buffer> buffers{"buffer", {}};
  Objects<Memory> memories{"memory", {}};
  Objects<ShaderModule> shader_modules{"shader_module", {}};
  Objects<PipelineLayout> pipeline_layouts{"pipeline_layout", {}};
  Objects<Pipeline> pipelines{"pipeline", {}};
  Objects<PipelineCache> pipeline_caches{"pipeline_cache", {}};
  Objects<CommandPool> command_pools{"command_pool", {}};
  Objects<CommandBuffer> command_buffers{"command_buffer", {}};
  Objects<Fence> fences{"fence", {}};
  Objects<QueryPool> query_pools{"query_pool", {}};
  Objects<DescriptorSetLayout> descriptor_set_layouts{"descriptor_set_layout", {}};
  Objects<DescriptorPool> descriptor_pools{"descriptor_pool", {}};
  // Sets live and die with their pool: not among the objects each_table
  // counts, since freeing the pool frees them.
  Objects<DescriptorSet> descriptor_sets{"descriptor_set", {}};
  std::map<Handle, PhysicalDevice> physical_devices;
  std::map<Handle, Queue> queues;

  Handle new_handle() { return next_handle += 0x10; }

  // Drops every object, log and counter, then takes the scenario.
  void reset(Scenario next);

  // Live objects whose parent is h.
  int children(Handle h);

  // Bytes of live allocations of a physical device's heap.
  VkDeviceSize heap_usage(int physical, uint32_t heap) const;

  // The live buffer whose address range holds address, or null.
  const Buffer* buffer_at(uint64_t address) const;

  // Host bytes bound to a buffer, or null when unbound or its memory is gone.
  unsigned char* buffer_bytes(const Buffer& b) const;

  // The live buffer whose address range holds address, or 0.
  Handle buffer_handle_at(uint64_t address) const;

  // True while h is used by a submission on device whose wait failed.
  bool in_flight(Handle device, Handle h) const;

  template <class F>
  void each_table(F&& f) {
    f(instances), f(devices), f(buffers), f(memories), f(shader_modules), f(pipeline_layouts),
        f(pipelines), f(pipeline_caches), f(command_pools), f(command_buffers), f(fences),
        f(query_pools), f(descriptor_set_layouts), f(descriptor_pools);
  }
};

// The process-wide state; never destroyed, so calls made by other static
// destructors at exit still find it.
State& state();

// Loads FAKEVK_SCENARIO, or the default scenario, unless already loaded.
void ensure_loaded(State& s);

}  // namespace fakevk
