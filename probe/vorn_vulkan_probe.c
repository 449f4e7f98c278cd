/* vorn_vulkan_probe: loads a library and runs its self test, reporting the
 * outcome in one line and the exit status. The library starts it as a child so
 * that a crashing or hanging driver takes down this process only; therefore no
 * signal handlers, and the library is never unloaded. */
#include <dlfcn.h>
#include <stdio.h>

typedef int (*self_test_fn)(char* name, int name_size, double* memory_gb);

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <library.dylib> [symbol]\n", argc > 0 ? argv[0] : "vorn_vulkan_probe");
    return 2;
  }
  /* dlopen("") would hand back this program itself, which is no library. */
  if (argv[1][0] == '\0') {
    fprintf(stderr, "empty library path: cannot be loaded\n");
    return 3;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  const char* symbol = argc > 2 ? argv[2] : "vg_self_test";
  const self_test_fn self_test = (self_test_fn)dlsym(library, symbol);
  if (!self_test) return 4;

  /* One byte more than announced keeps the text terminated whatever the function writes. */
  char name[257] = {0};
  double memory_gb = 0.0;
  const int ok = self_test(name, 256, &memory_gb);
  printf("%s: %s (%.2f GB)\n", ok ? "ok" : "failed", name, memory_gb);
  return ok ? 0 : 1;
}
