// The embedded kernels, registered with the runtime once, and the device the
// engine works on.
#include <mutex>

#include "engine/engine.h"
#include "kernels/kernels.h"

namespace vg {

namespace {

std::once_flag g_register_once;

}  // namespace

void register_kernels() {
  std::call_once(g_register_once, [] {
    gx::register_shaders(kShaders, kShaders32, kKernelCount, "vg_self_test");
  });
}

gx::Device& dev() {
  register_kernels();
  return gx::device();
}

}  // namespace vg
