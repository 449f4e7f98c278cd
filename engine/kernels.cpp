// The embedded kernels, registered with the runtime once, and the device the
// engine works on.
#include <mutex>

#include "engine/engine.h"
#include "kernels/kernels.h"

namespace vg {

namespace {

// The order is part of the interface: kKernelRadix and kKernelProject index this table, and the
// single-precision table below must list its kernels in the same order.
const gx::ShaderCode kShaders[] = {
    {spv_fft_radix, spv_fft_radix_bytes, "fft_radix"},
    {spv_fft_project, spv_fft_project_bytes, "fft_project"},
};
const gx::ShaderCode kShaders32[] = {
    {spv32_fft_radix, spv32_fft_radix_bytes, "fft_radix_fp32"},
    {spv32_fft_project, spv32_fft_project_bytes, "fft_project_fp32"},
};
// One count is registered for both tables, so they must be equally long; this does not check their
// order.
static_assert(sizeof kShaders / sizeof kShaders[0] == sizeof kShaders32 / sizeof kShaders32[0],
              "every kernel has a single-precision twin");

std::once_flag g_register_once;

}  // namespace

void register_kernels() {
  // Threads arriving during the first registration wait for it to finish.
  std::call_once(g_register_once, [] {
    gx::register_shaders(kShaders, kShaders32, static_cast<int>(sizeof kShaders / sizeof kShaders[0]),
                         "vg_self_test");
  });
}

gx::Device& dev() {
  // Comes first so that the kernels are registered before the device is asked for.
  register_kernels();
  return gx::device();
}

}  // namespace vg
