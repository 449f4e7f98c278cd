/* Stand-in probe executable, built once per behaviour (STAND_IN_MODE):
 * "crash" dies of SIGSEGV, "hang" never ends, "hang_big" never ends holding
 * 256 MiB in small pages (so that it takes a while to die), recording "ready"
 * once it holds them, "leave_group" moves into its parent's process group,
 * records "left_group=<pid>" and never ends, "wrapper" starts a child that
 * never ends, records "grandchild=<pid>" and never ends itself, "fail" prints
 * the failed line and exits 1, "slow" passes after 6 s, "chatty" passes after
 * 1 MiB of other output, "record" appends one line about how it was started
 * (arguments, environment, descriptors) to $VORN_TEST_PROBE_RECORD and passes.
 * Passing means the real probe's "ok" line and exit status 0. */
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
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

/* How many open descriptors lead where standard output does (itself included). */
static int same_as_stdout(void) {
  char out[256], other[256];
  fd_target(1, out, sizeof out);
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  for (struct dirent* e; (e = readdir(dir)) != NULL;) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(dir)) continue;
    fd_target(atoi(e->d_name), other, sizeof other);
    n += strcmp(out, other) == 0;
  }
  closedir(dir);
  return n;
}

/* The open descriptors, in order, as "0,1,2". */
static void open_fds(char* out, size_t size) {
  int fds[1024];
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir) {
    for (struct dirent* e; (e = readdir(dir)) != NULL && count < 1024;)
      if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(dir)) fds[count++] = atoi(e->d_name);
    closedir(dir);
  }
  for (int i = 1; i < count; ++i)
    for (int j = i; j > 0 && fds[j - 1] > fds[j]; --j) {
      const int t = fds[j];
      fds[j] = fds[j - 1];
      fds[j - 1] = t;
    }
  out[0] = '\0';
  for (int i = 0, used = 0; i < count && used < (int)size; ++i)
    used += snprintf(out + used, size - (size_t)used, i ? ",%d" : "%d", fds[i]);
}

static FILE* open_record(void) {
  const char* path = getenv("VORN_TEST_PROBE_RECORD");
  return path ? fopen(path, "a") : NULL;
}

static void record_line(const char* line) {
  FILE* f = open_record();
  if (!f) return;
  fprintf(f, "%s\n", line);
  fclose(f);
}

static void record(int argc, char** argv) {
  char fds[4096];
  open_fds(fds, sizeof fds); /* before the record itself is opened */
  FILE* f = open_record();
  if (!f) return;
  char out[256], err[256];
  fd_target(1, out, sizeof out);
  fd_target(2, err, sizeof err);
  fprintf(f,
          "argc=%d library=%s symbol=%s marker=%s fast_math=%s log_level=%s stdout=%s stderr=%s "
          "stdout_fds=%d neighbour=%s fds=%s\n",
          argc, argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "",
          env_or_unset("VORN_VULKAN_PROBE_CHILD"), env_or_unset("MVK_CONFIG_FAST_MATH_ENABLED"),
          env_or_unset("MVK_CONFIG_LOG_LEVEL"), out, err, same_as_stdout(),
          env_or_unset("VORN_VULKAN_PROBE_CHILD_X"), fds);
  fclose(f);
}

static void hang(void) {
  for (;;) pause();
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
  if (strcmp(mode, "hang") == 0) hang();
  if (strcmp(mode, "hang_big") == 0) {
    /* In small pages: huge pages would be freed too quickly. */
    const size_t size = (size_t)256 << 20;
    char* block = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block != MAP_FAILED && madvise(block, size, MADV_NOHUGEPAGE) == 0) {
      memset(block, 1, size);
      record_line("ready");
    }
    hang();
  }
  if (strcmp(mode, "leave_group") == 0) {
    char line[64];
    snprintf(line, sizeof line, "left_group=%d", (int)getpid());
    if (setpgid(0, getpgid(getppid())) == 0 && getpgrp() != getpid()) record_line(line);
    hang();
  }
  if (strcmp(mode, "wrapper") == 0) {
    const pid_t child = fork();
    if (child == 0) hang();
    char line[64];
    snprintf(line, sizeof line, "grandchild=%d", (int)child);
    record_line(line);
    hang();
  }
  if (strcmp(mode, "fail") == 0) {
    printf("failed:  (0.00 GB)\n");
    return 1;
  }
  if (strcmp(mode, "slow") == 0) sleep(6);
  if (strcmp(mode, "chatty") == 0) chatter();
  if (strcmp(mode, "record") == 0) record(argc, argv);
  return pass();
}
