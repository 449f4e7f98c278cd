/* Stand-in probe executable, built once per behaviour (STAND_IN_MODE):
 * "crash" dies of SIGSEGV, "hang" never ends, "fail" exits 1, "record" appends
 * one line about how it was started to $VORN_TEST_PROBE_RECORD and exits 0. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* env_or_unset(const char* name) {
  const char* v = getenv(name);
  return v ? v : "<unset>";
}

static void fd_target(int fd, char* out, size_t size) {
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

static int record(int argc, char** argv) {
  const char* path = getenv("VORN_TEST_PROBE_RECORD");
  FILE* f = path ? fopen(path, "a") : NULL;
  if (!f) return 0;
  char out[256], err[256];
  fd_target(1, out, sizeof out);
  fd_target(2, err, sizeof err);
  fprintf(f, "argc=%d library=%s symbol=%s marker=%s fast_math=%s log_level=%s stdout=%s stderr=%s\n",
          argc, argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "",
          env_or_unset("VORN_VULKAN_PROBE_CHILD"), env_or_unset("MVK_CONFIG_FAST_MATH_ENABLED"),
          env_or_unset("MVK_CONFIG_LOG_LEVEL"), out, err);
  fclose(f);
  return 0;
}

int main(int argc, char** argv) {
  const char* mode = STAND_IN_MODE;
  if (strcmp(mode, "crash") == 0) {
    /* A sanitizer runtime may have claimed SIGSEGV; the caller must see the signal itself. */
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  if (strcmp(mode, "hang") == 0)
    for (;;) pause();
  if (strcmp(mode, "fail") == 0) return 1;
  return record(argc, argv);
}
