/* Stand-in Vulkan implementation, opened as the library's own copy. Loading it
 * appends "loaded" to $VORN_TEST_VULKAN_RECORD; with STAND_IN_EXPORT_GIPA it
 * exports a vkGetInstanceProcAddr that knows no command at all. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void record_load(void) {
  const char* path = getenv("VORN_TEST_VULKAN_RECORD");
  FILE* f = path ? fopen(path, "a") : NULL;
  if (!f) return;
  fputs("loaded\n", f);
  fclose(f);
}

#ifdef STAND_IN_EXPORT_GIPA
__attribute__((visibility("default"))) void* vkGetInstanceProcAddr(void* instance, const char* name) {
  (void)instance;
  (void)name;
  return NULL;
}
#endif
