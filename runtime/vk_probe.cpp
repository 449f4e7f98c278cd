// Runs the library's self test in a child process before any Vulkan driver is
// loaded here, so that a driver that crashes or hangs takes down the child only.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/vk_internal.h"
#include "runtime/vk_platform.h"

extern char** environ;

namespace gx {

const char* g_self_test_symbol = "vg_self_test";

namespace {

constexpr const char* kChildMarker = "VORN_VULKAN_PROBE_CHILD";
// How long the child may take: 600 polls 50 ms apart, about 30 seconds.
constexpr useconds_t kPollPeriodUs = 50000;
constexpr int kPollCount = 600;
// Most the child's output is read in one go, so that an endless writer cannot
// hold the watch past the time limit.
constexpr int kReadsPerDrain = 64;

// First probe executable beside the library that may be run; empty if none.
std::string find_probe(const std::string& library_dir) {
  for (const char* name : platform::kProbePaths) {
    const std::string path = library_dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// This process's environment plus the marker, for the child alone: the
// process's own environment is never written, since host threads may read it
// and other children started meanwhile must not inherit the marker.
std::vector<char*> child_environment() {
  static char marker[] = "VORN_VULKAN_PROBE_CHILD=1";
  const size_t name_length = std::strlen(kChildMarker);
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, kChildMarker, name_length) != 0 || (*e)[name_length] != '=')
      env.push_back(*e);
  env.push_back(marker);
  env.push_back(nullptr);
  return env;
}

// The child's standard output, read without waiting as it comes, so that a
// chatty child never blocks on a full pipe. Only whether a line began with
// "ok:" (the passing probe's result line) is kept.
class ChildOutput {
 public:
  explicit ChildOutput(int fd) : fd_(fd) { fcntl(fd_, F_SETFL, O_NONBLOCK); }
  ~ChildOutput() { close(fd_); }
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  void drain() {
    char buffer[4096];
    for (int i = 0; i < kReadsPerDrain; ++i) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nothing more for now, or the end
      scan(buffer, static_cast<size_t>(n));
    }
  }
  bool said_ok() const { return said_ok_; }

 private:
  void scan(const char* text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (text[i] == '\n') {
        said_ok_ = said_ok_ || line_head_ == "ok:";
        line_head_.clear();
      } else if (line_head_.size() < 3) {
        line_head_ += text[i];
      }
    }
  }

  int fd_;
  std::string line_head_;
  bool said_ok_ = false;
};

// Starts the probe on the library, its standard output on a pipe whose reading
// end is returned in output, its standard error discarded.
bool spawn_probe(const std::string& probe, const std::string& library_path, pid_t& child,
                 int& output) {
  int fds[2];
  if (platform::open_pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(probe.c_str()), const_cast<char*>(library_path.c_str()),
                  const_cast<char*>(g_self_test_symbol), nullptr};
  std::vector<char*> env = child_environment();
  const int rc = posix_spawn(&child, probe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  output = fds[0];
  return true;
}

// Polls the child without blocking; kills and reaps it when time runs out.
// True when it passed; otherwise false with the reason in message. A child
// that ended by itself passes whatever its exit status, unless a signal
// killed it; when its status cannot be collected (the host ignores SIGCHLD or
// reaps children itself), only its own "ok:" line lets it pass.
bool watch(pid_t child, ChildOutput& output, std::string& message) {
  for (int poll = 0; poll < kPollCount; ++poll) {
    output.drain();
    int status = 0;
    const pid_t r = waitpid(child, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == child) {
      if (!WIFSIGNALED(status)) return true;
      message = "Vulkan/Metal probe crashed (signal " + std::to_string(WTERMSIG(status)) +
                " in the Metal driver), Vulkan disabled";
      return false;
    }
    if (r < 0) {
      output.drain();
      if (output.said_ok()) return true;
      message =
          "Vulkan/Metal probe ended without a verdict (exit status lost to the host's SIGCHLD "
          "handling), Vulkan disabled";
      return false;
    }
    usleep(kPollPeriodUs);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  message = "Vulkan/Metal probe did not finish (driver hang), Vulkan disabled";
  return false;
}

// Probes once: false, with the reason in message, when the child did not pass.
bool run_probe(const std::string& library_path, const std::string& library_dir,
               std::string& message) {
  if (env_is_one(kChildMarker)) return true;  // this process is a probe child
  // Without a probe executable the driver is trusted, and so it is when the
  // probe cannot be started.
  const std::string probe = find_probe(library_dir);
  if (probe.empty()) return true;
  pid_t child = 0;
  int output_fd = -1;
  if (!spawn_probe(probe, library_path, child, output_fd)) return true;
  ChildOutput output(output_fd);
  return watch(child, output, message);
}

}  // namespace

bool probe_metal(const std::string& library_path, const std::string& library_dir,
                 std::string& err) {
  // The verdict of this process, taken once: -1 not yet probed, 1 passed or
  // skipped, 0 failed (message holds why).
  static int result = -1;
  static std::string message;

  if (result == -1) result = run_probe(library_path, library_dir, message) ? 1 : 0;
  if (result == 0) err = message;
  return result == 1;
}

}  // namespace gx
