// Runs the library's self test in a child process before any Vulkan driver is
// loaded here, so that a driver that crashes or hangs takes down the child only.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/glsl_compiler.h"
#include "runtime/vk_internal.h"
#include "runtime/vk_platform.h"

namespace gx {

const char* g_self_test_symbol = "vg_self_test";

namespace {

constexpr const char* kChildMarker = "VORN_VULKAN_PROBE_CHILD";
// How long the child may take, in elapsed time, and how often it is looked at.
constexpr int64_t kTimeLimitNs = 30 * int64_t{1000000000};
constexpr int64_t kPollPeriodNs = 50 * int64_t{1000000};
// How long a killed child may take to end before it is left to the system:
// one stuck where no signal reaches it (an uninterruptible driver call) must
// not hold the host much past the limit.
constexpr int64_t kReapLimitNs = 5 * int64_t{1000000000};
// Most the child's output is read in one go, so that an endless writer cannot
// hold the watch past the time limit.
constexpr int kReadsPerDrain = 64;

}  // namespace

int (*g_probe_clock)(clockid_t, timespec*) = clock_gettime;

namespace {

// Elapsed time, which a step of the wall clock does not move.
int64_t monotonic_ns() {
  timespec now{};
  g_probe_clock(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// First probe executable beside the library that may be run; empty if none.
std::string find_probe(const std::string& library_dir) {
  for (const char* name : platform::kProbePaths) {
    const std::string path = library_dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Whether the environment entry ("NAME=value") is the variable name.
bool names(const char* entry, const char* name) {
  const size_t length = std::strlen(name);
  return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// This process's environment plus the marker and this process's pid (for the
// child to die with it), for the child alone: the process's own environment
// is never written, since host threads may read it and other children started
// meanwhile must not inherit the marker. parent holds the pid's entry.
std::vector<char*> child_environment(std::string& parent) {
  static char marker[] = "VORN_VULKAN_PROBE_CHILD=1";
  parent = std::string(platform::kProbeParent) + "=" + std::to_string(getpid());
  std::vector<char*> env;
  for (char** e = platform::process_environment(); e && *e; ++e)
    if (!names(*e, kChildMarker) && !names(*e, platform::kProbeParent)) env.push_back(*e);
  env.push_back(marker);
  env.push_back(parent.data());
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

// Starts the probe on the library in a process group of its own (so that what
// it starts can be killed with it), its standard output on a pipe whose
// reading end is returned in output, its standard error discarded, and none
// of the host's other descriptors. 0, or the errno value of the failure.
int spawn_probe(const std::string& probe, const std::string& library_path, pid_t& child,
                int& output) {
  int fds[2];
  if (platform::open_pipe(fds) != 0) return errno;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  short flags = POSIX_SPAWN_SETPGROUP;
  platform::keep_standard_descriptors_only(&actions, flags);
  char* argv[] = {const_cast<char*>(probe.c_str()), const_cast<char*>(library_path.c_str()),
                  const_cast<char*>(g_self_test_symbol), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, flags);
  std::string parent;
  std::vector<char*> env = child_environment(parent);
  const int rc = posix_spawn(&child, probe.c_str(), &actions, &attributes, argv, env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return rc;
  }
  output = fds[0];
  return 0;
}

// Whether a start failed for want of what the host may have again later
// (descriptors, processes, memory), not because of the probe itself.
bool for_want_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == EAGAIN || error == ENOMEM;
}

// Sleeps up to ns; a signal may end it early, which the caller's clock notices.
void nap(int64_t ns) {
  const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  nanosleep(&t, nullptr);
}

// The probe child, held by a process handle where the platform has one.
class Child {
 public:
  enum class State { Running, Exited, Signalled, Lost };

  explicit Child(pid_t pid) : pid_(pid), handle_(platform::open_process_handle(pid)) {}
  ~Child() {
    if (handle_ >= 0) close(handle_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // A look without waiting; the signal that ended the child in signal. Lost:
  // its status cannot be collected (the host ignores SIGCHLD or reaps children
  // itself).
  State poll(int& signal) const {
    siginfo_t info{};
    if (platform::wait_process(pid_, handle_, &info, WEXITED | WNOHANG) != 0) return State::Lost;
    if (info.si_pid == 0) return State::Running;
    signal = info.si_status;
    return info.si_code == CLD_EXITED ? State::Exited : State::Signalled;
  }

  // Kills the child, then its process group, and reaps it, waiting for it up
  // to the reap limit (a dying child holding much memory takes a while); one
  // that has not ended by then is left to the system.
  void kill_and_reap() const {
    if (!unreaped()) return;  // another waiter has it: its pid may be another's now
    // Through the pidfd the child itself, whatever group it joined; the group
    // (whose id is the child's pid) only while the child is unreaped, since
    // until then neither number can be given to another process. What remains
    // open: a host reaper collecting the child between the last look and the
    // group kill while a new process group takes that number in the same
    // instant (a pid wrap-round), and, without a pidfd, the same window before
    // the direct kill.
    platform::signal_process(pid_, handle_, SIGKILL);
    if (unreaped()) kill(-pid_, SIGKILL);
    const int64_t give_up = monotonic_ns() + kReapLimitNs;
    for (;;) {
      int signal = 0;
      if (poll(signal) != State::Running) return;
      const int64_t left = give_up - monotonic_ns();
      if (left <= 0) return;
      nap(std::min(kPollPeriodNs, left));
    }
  }

 private:
  // Whether the child has not been reaped yet (running, or ended and unreaped).
  bool unreaped() const {
    siginfo_t info{};
    return platform::wait_process(pid_, handle_, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  }

  pid_t pid_;
  int handle_;
};

// Looks at the child until it ends or the time limit passes, then kills it.
// True when it passed; otherwise false with the reason in message. A child
// that ended by itself passes whatever its exit status, unless a signal
// killed it; when its status cannot be collected, only its own "ok:" line
// lets it pass.
bool watch(const Child& child, ChildOutput& output, std::string& message) {
  const int64_t deadline = monotonic_ns() + kTimeLimitNs;
  for (;;) {
    output.drain();
    // Read before the status: a child that ends at the limit has ended.
    const int64_t left = deadline - monotonic_ns();
    int signal = 0;
    switch (child.poll(signal)) {
      case Child::State::Exited:
        return true;
      case Child::State::Signalled:
        message = "Vulkan/Metal probe crashed (signal " + std::to_string(signal) +
                  " in the Metal driver), Vulkan disabled";
        return false;
      case Child::State::Lost:
        output.drain();  // what it wrote between the last read and its end
        if (output.said_ok()) return true;
        message =
            "Vulkan/Metal probe ended without a verdict (exit status lost to the host's SIGCHLD "
            "handling), Vulkan disabled";
        return false;
      case Child::State::Running:
        break;
    }
    if (left <= 0) break;
    nap(std::min(kPollPeriodNs, left));
  }
  child.kill_and_reap();
  message = "Vulkan/Metal probe did not finish (driver hang), Vulkan disabled";
  return false;
}

enum class Verdict { Passed, Failed, None };

// Probes once: Failed, with the reason in message, when the child did not
// pass; None, with the reason, when it could not be started for want of
// resources, which leaves the question open.
Verdict run_probe(const std::string& library_path, const std::string& library_dir,
                  std::string& message) {
  if (env_is_one(kChildMarker)) return Verdict::Passed;  // this process is a probe child
  // Without a probe executable the driver is trusted, and so it is when the
  // probe itself cannot be started.
  const std::string probe = find_probe(library_dir);
  if (probe.empty()) return Verdict::Passed;
  pid_t pid = 0;
  int output_fd = -1;
  if (const int error = spawn_probe(probe, library_path, pid, output_fd)) {
    if (!for_want_of_resources(error)) return Verdict::Passed;
    message = std::string("Vulkan/Metal probe could not be started: ") + std::strerror(error);
    return Verdict::None;
  }
  // The child's self test takes a while: the kernel compiler's one-time
  // set-up, otherwise the first transform's, runs meanwhile.
  prepare_compiler();
  ChildOutput output(output_fd);
  const Child child(pid);
  return watch(child, output, message) ? Verdict::Passed : Verdict::Failed;
}

}  // namespace

bool probe_metal(const std::string& library_path, const std::string& library_dir,
                 std::string& err) {
  // The verdict of this process, taken once: -1 not yet probed, 1 passed or
  // skipped, 0 failed (message holds why). A probe that could not be started
  // for want of resources leaves it at -1, so that the next call probes again.
  static int result = -1;
  static std::string message;

  if (result == -1) {
    std::string why;
    const Verdict verdict = run_probe(library_path, library_dir, why);
    if (verdict == Verdict::None) {
      err = why;
      return false;
    }
    result = verdict == Verdict::Passed ? 1 : 0;
    message = why;
  }
  if (result == 0) err = message;
  return result == 1;
}

}  // namespace gx
