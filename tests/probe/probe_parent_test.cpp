// The probe executable never outlives the host that started it: killed with
// the host while a driver call hangs, and ended at once when the host died
// before the probe began.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "probe_harness.h"
#include "runtime/vk_internal.h"
#include "runtime/vk_platform.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kHangingSelfTest = "fake_self_test_hangs";

// Waits up to limit for the process to end.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!harness::ended(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  return harness::ended(pid);
}

// The pid the hanging self test recorded, once it has; 0 if it has not within limit.
pid_t recorded_probe(const harness::ProbeDir& d, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    for (const std::string& line : d.runs())
      if (line.rfind("probe=", 0) == 0) return std::atoi(line.c_str() + 6);
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return 0;
}

// A host process (forked from this one) runs the driver probe, the real probe
// executable beside its library, on a self test that never returns; the host
// is then killed.
TEST(ProbeParent, HungProbeDiesWithItsKilledHost) {
  harness::ProbeDir d;
  harness::install(PROBE_EXECUTABLE, d.lib_dir + "/vorn_vulkan_probe");
  const std::string library = harness::stand_in("libfake_self_test.so");
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    gx::g_self_test_symbol = kHangingSelfTest;
    std::string err;
    gx::probe_metal(library, d.lib_dir, err);
    _exit(0);
  }
  const pid_t probe = recorded_probe(d, 20s);
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  ASSERT_NE(probe, 0) << "the probe never reached its self test";
  EXPECT_TRUE(ends_within(probe, 1000ms)) << "probe " << probe << " outlived its host";
  if (!harness::ended(probe)) kill(probe, SIGKILL);  // not left behind by a failing run
}

// A host whose own environment names a parent already (inherited from the
// process that started it): the probe is told this host alone, so it neither
// ends at once nor watches another process.
TEST(ProbeParent, InheritedParentIsNotPassedOn) {
  harness::ProbeDir d;
  harness::install(PROBE_EXECUTABLE, d.lib_dir + "/vorn_vulkan_probe");
  setenv(gx::platform::kProbeParent, std::to_string(getppid()).c_str(), 1);
  std::string err = "untouched";
  EXPECT_TRUE(gx::probe_metal(harness::stand_in("libfake_self_test.so"), d.lib_dir, err));
  EXPECT_EQ(err, "untouched");
}

// The probe started in a group of its own, as the library starts it, but with
// a host that has already ended: a pid that belonged to a reaped child.
TEST(ProbeParent, ProbeWhoseHostDiedBeforeItStartedEndsAtOnce) {
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);

  harness::ProbeDir d;
  const std::string host = std::string(gx::platform::kProbeParent) + "=" + std::to_string(gone);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(host.c_str()));
  env.push_back(nullptr);
  const std::string library = harness::stand_in("libfake_self_test.so");
  char* argv[] = {const_cast<char*>(PROBE_EXECUTABLE), const_cast<char*>(library.c_str()),
                  const_cast<char*>(kHangingSelfTest), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t probe = 0;
  const int rc = posix_spawn(&probe, PROBE_EXECUTABLE, nullptr, &attributes, argv, env.data());
  posix_spawnattr_destroy(&attributes);
  ASSERT_EQ(rc, 0);

  EXPECT_TRUE(ends_within(probe, 5000ms)) << "the probe ran on without its host";
  kill(probe, SIGKILL);  // a no-op unless the check failed
  int status = 0;
  ASSERT_EQ(waitpid(probe, &status, 0), probe);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(recorded_probe(d, 0ms) == 0) << "the self test ran";
}

}  // namespace
