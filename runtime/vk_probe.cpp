// Runs the library's self test in a child process before any Vulkan driver is
// loaded here, so that a driver that crashes or hangs takes down the child only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

// First probe executable beside the library that may be run; empty if none.
std::string find_probe(const std::string& library_dir) {
  for (const char* name : platform::kProbePaths) {
    const std::string path = library_dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Starts the probe on the library with its output discarded; the child
// inherits the marker so that its own load of the library does not probe again.
bool spawn_probe(const std::string& probe, const std::string& library_path, pid_t& child) {
  setenv(kChildMarker, "1", 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(probe.c_str()), const_cast<char*>(library_path.c_str()),
                  const_cast<char*>(g_self_test_symbol), nullptr};
  const int rc = posix_spawn(&child, probe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  unsetenv(kChildMarker);
  return rc == 0;
}

enum class Outcome { Ended, Crashed, Hung };

// Polls the child without blocking; kills and reaps it when time runs out.
// A failed wait counts as an ended child: there is nothing left to watch.
Outcome watch(pid_t child, int& signal_number) {
  for (int poll = 0; poll < kPollCount; ++poll) {
    int status = 0;
    const pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child && WIFSIGNALED(status)) {
      signal_number = WTERMSIG(status);
      return Outcome::Crashed;
    }
    if (r != 0) return Outcome::Ended;
    usleep(kPollPeriodUs);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return Outcome::Hung;
}

// Probes once: false, with the reason in message, when the child crashed or hung.
bool run_probe(const std::string& library_path, const std::string& library_dir,
               std::string& message) {
  if (env_is_one(kChildMarker)) return true;  // this process is a probe child
  // Without a probe executable the driver is trusted.
  const std::string probe = find_probe(library_dir);
  if (probe.empty()) return true;
  pid_t child = 0;
  if (!spawn_probe(probe, library_path, child)) return true;

  int signal_number = 0;
  const Outcome outcome = watch(child, signal_number);
  if (outcome == Outcome::Ended) return true;
  message = outcome == Outcome::Crashed
                ? "Vulkan/Metal probe crashed (signal " + std::to_string(signal_number) +
                      " in the Metal driver), Vulkan disabled"
                : "Vulkan/Metal probe did not finish (driver hang), Vulkan disabled";
  return false;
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
