// Pieces of the runtime shared between its own source files (and its tests).
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
// without a verdict.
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

}  // namespace gx
