/* A library with self tests for the probe executable to call: vg_self_test
 * succeeds when it gets a zeroed 256-byte buffer and a zeroed double,
 * fake_self_test_fails returns 0 without writing anything, and
 * fake_self_test_hangs appends "probe=<pid>" to $VORN_TEST_PROBE_RECORD and
 * never returns, as a driver call that hangs. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int vg_self_test(char* name, int name_size, double* memory_gb) {
  for (int i = 0; i < name_size; ++i)
    if (name[i] != 0) return 0;
  if (*memory_gb != 0.0) return 0;
  snprintf(name, (size_t)name_size, "Fake GPU %d", name_size);
  *memory_gb = 7.5;
  return 1;
}

EXPORT int fake_self_test_fails(char* name, int name_size, double* memory_gb) {
  (void)name;
  (void)name_size;
  (void)memory_gb;
  return 0;
}

EXPORT int fake_self_test_hangs(char* name, int name_size, double* memory_gb) {
  (void)name;
  (void)name_size;
  (void)memory_gb;
  const char* path = getenv("VORN_TEST_PROBE_RECORD");
  FILE* f = path ? fopen(path, "a") : NULL;
  if (f) {
    fprintf(f, "probe=%d\n", (int)getpid());
    fclose(f);
  }
  for (;;) pause();
}
