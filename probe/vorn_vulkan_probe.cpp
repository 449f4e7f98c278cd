// vorn_vulkan_probe: loads a library and runs its self test, reporting the
// outcome in one line and the exit status. The library starts it as a child so
// that a crashing or hanging driver takes down this process only; therefore no
// signal handlers, and the library is never unloaded. It dies with the host
// that started it, so that a hung driver call never outlives the host.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/vk_platform.h"

using self_test_fn = int (*)(char* name, int name_size, double* memory_gb);

namespace {

// The host named in the environment by the library, else whoever started
// this program (by hand).
pid_t host() {
  const char* named = std::getenv(gx::platform::kProbeParent);
  return named && *named ? static_cast<pid_t>(std::atol(named)) : getppid();
}

}  // namespace

int main(int argc, char** argv) {
  gx::platform::die_with_parent(host());
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <library.dylib> [symbol]\n",
                 argc > 0 ? argv[0] : "vorn_vulkan_probe");
    return 2;
  }
  // dlopen("") would hand back this program itself, which is no library.
  if (argv[1][0] == '\0') {
    std::fprintf(stderr, "empty library path: cannot be loaded\n");
    return 3;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  const char* symbol = argc > 2 ? argv[2] : "vg_self_test";
  const auto self_test = reinterpret_cast<self_test_fn>(dlsym(library, symbol));
  if (!self_test) return 4;

  // One byte more than announced keeps the text terminated whatever the function writes.
  char name[257] = {0};
  double memory_gb = 0.0;
  const int ok = self_test(name, 256, &memory_gb);
  std::printf("%s: %s (%.2f GB)\n", ok ? "ok" : "failed", name, memory_gb);
  return ok ? 0 : 1;
}
