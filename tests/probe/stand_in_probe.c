/* Stand-in probe executable, built once per behaviour (STAND_IN_MODE):
 * "crash" dies of SIGSEGV, "hang" never ends, "fail" prints the failed line and
 * exits 1, "slow" passes after 6 s, "chatty" passes after 1 MiB of other
 * output, "record" appends one line about how it was started to
 * $VORN_TEST_PROBE_RECORD and passes. Passing means the real probe's "ok" line
 * and exit status 0. */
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

static void record(int argc, char** argv) {
  const char* path = getenv("VORN_TEST_PROBE_RECORD");
  FILE* f = path ? fopen(path, "a") : NULL;
  if (!f) return;
  char out[256], err[256];
  fd_target(1, out, sizeof out);
  fd_target(2, err, sizeof err);
  fprintf(f, "argc=%d library=%s symbol=%s marker=%s fast_math=%s log_level=%s stdout=%s stderr=%s\n",
          argc, argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "",
          env_or_unset("VORN_VULKAN_PROBE_CHILD"), env_or_unset("MVK_CONFIG_FAST_MATH_ENABLED"),
          env_or_unset("MVK_CONFIG_LOG_LEVEL"), out, err);
  fclose(f);
}

static int pass(void) {
  printf("ok: Stand-in GPU (Vulkan, FP64) (1.00 GB)\n");
  return 0;
}

static void chatter(void) {
  char line[1024];
  memset(line, 'x', sizeof line - 1);
  line[sizeof line - 1] = '\n';
  for (int i = 0; i < 1024; ++i) fwrite(line, 1, sizeof line, stdout);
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
  if (strcmp(mode, "fail") == 0) {
    printf("failed:  (0.00 GB)\n");
    return 1;
  }
  if (strcmp(mode, "slow") == 0) sleep(6);
  if (strcmp(mode, "chatty") == 0) chatter();
  if (strcmp(mode, "record") == 0) record(argc, argv);
  return pass();
}
