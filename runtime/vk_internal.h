// Pieces of the runtime shared between its own source files (and its tests).
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vk_runtime.h"

namespace gx {

// True when the environment variable holds exactly "1" (the form of every
// on/off switch the library reads).
inline bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

// vkGetInstanceProcAddr of the opened Vulkan implementation; null until found.
extern PFN_vkGetInstanceProcAddr g_gipa;

// Finds and opens the Vulkan implementation (after the driver probe).
bool load_loader(std::string& err);

// Runs the self test of the library in a child process once per process;
// false (with the reason in err) when the child crashed, hung or ended
// without a verdict, or could not be started for want of resources (which
// the next call tries again).
bool probe_metal(const std::string& library_path, const std::string& library_dir,
                 std::string& err);

// The probe's clock, clock_gettime: the child's time limit is kept by
// CLOCK_MONOTONIC. Tests may put a faster, slower or stepped clock in its place.
extern int (*g_probe_clock)(clockid_t, timespec*);

// Name of the self-test export the probe child calls.
extern const char* g_self_test_symbol;

// Kernel registry.
extern const ShaderCode* g_shaders;
extern const ShaderCode* g_shaders32;
extern int g_kernel_count;

// Device initialisation stages and teardown of a record in any state.
void create_instance(Device& d);
void init_device(Device& d);
void destroy_device(Device* d);

// Elapsed time in nanoseconds (CLOCK_MONOTONIC).
inline int64_t steady_now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// ---- pipeline cache file ----
// Larger driver data is neither read nor written, and a cache that grows
// beyond it starts again empty: a service that sees ever new shapes stays bounded.
constexpr size_t kMaxPipelineCacheBytes = size_t(64) << 20;
// 64-bit FNV-1a of the bytes.
uint64_t cache_hash(const void* data, size_t bytes);
// Where the cache file goes, read once per process from VORN_GPU_PIPELINE_CACHE
// (off: nowhere; another value: that directory), else XDG_CACHE_HOME/vorn_gpu
// or ~/.cache/vorn_gpu; empty when nothing is kept. A relative directory is
// taken against the working directory of that first read.
const std::string& pipeline_cache_directory();
std::string pipeline_cache_path(const std::string& dir, const VkPhysicalDeviceProperties& p);
// Whether the data starts with the driver's header for this device.
bool driver_data_fits(const VkPhysicalDeviceProperties& p, const std::vector<unsigned char>& data);
// The driver's data kept in the file for this device, driver and library
// version; empty when the file is missing, not a regular file or fails any check.
std::vector<unsigned char> read_pipeline_cache(const std::string& path,
                                               const VkPhysicalDeviceProperties& p);
// Replaces the file in one step, removing what killed writers left behind;
// false (nothing changed) when it cannot, or when the file would exceed the
// process's file size limit.
bool write_pipeline_cache(const std::string& path, const VkPhysicalDeviceProperties& p,
                          const std::vector<unsigned char>& data);
// The device's cache: created from the file (read once per device; its data
// offered again while the driver has made no cache), written back when its
// data has changed (spaced by the cost of writing; at teardown always),
// destroyed. Opening runs at device creation or under pipeline_mutex; storing
// takes pipeline_mutex itself, and writes with it released.
void open_pipeline_cache(Device& d, const VkPhysicalDeviceProperties& properties);
void store_pipeline_cache(Device& d, bool teardown);
void close_pipeline_cache(Device& d);

}  // namespace gx
