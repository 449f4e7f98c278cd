// The driver probe on its own: which probe programs count as a crash, a pass or
// a skip under which host, what the child is given, and that the verdict is
// taken once.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "probe_harness.h"
#include "runtime/vk_internal.h"

namespace {

using harness::fs::perms;
using harness::ProbeDir;

constexpr const char* kCrashed =
    "Vulkan/Metal probe crashed (signal 11 in the Metal driver), Vulkan disabled";
constexpr const char* kNoVerdict =
    "Vulkan/Metal probe ended without a verdict (exit status lost to the host's SIGCHLD "
    "handling), Vulkan disabled";

bool probe(const ProbeDir& d, std::string& err) { return gx::probe_metal(d.library, d.lib_dir, err); }

// What the host does about its children, set before the probe runs.
enum class Host { Default, IgnoresSigchld, ReapsChildren };

void reap_every_child(int) {
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

void become(Host host) {
  if (host == Host::IgnoresSigchld) signal(SIGCHLD, SIG_IGN);
  if (host == Host::ReapsChildren) {
    struct sigaction action {};
    action.sa_handler = reap_every_child;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);
  }
}

// A stand-in probe under a host, and the verdict. Without the child's exit
// status only its own "ok" line lets it pass.
struct OutcomeCase {
  const char* name;
  const char* mode;  // the stand-in placed as the probe
  Host host;
  bool passes;
  const char* message;  // when it does not pass
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

const OutcomeCase kOutcomes[] = {
    {"crash_disables_vulkan", "crash", Host::Default, false, kCrashed},
    {"failed_self_test_counts_as_passed", "fail", Host::Default, true, nullptr},
    // Well inside the 30 s limit: a slow driver is not a hung one.
    {"slow_probe_is_trusted", "slow", Host::Default, true, nullptr},
    {"chatty_probe_is_read_while_it_runs", "chatty", Host::Default, true, nullptr},
    {"probe_that_cannot_start_is_skipped", "not_a_program", Host::Default, true, nullptr},
    {"crash_with_sigchld_ignored", "crash", Host::IgnoresSigchld, false, kNoVerdict},
    {"crash_with_host_reaping", "crash", Host::ReapsChildren, false, kNoVerdict},
    {"failed_line_with_sigchld_ignored", "fail", Host::IgnoresSigchld, false, kNoVerdict},
    {"ok_line_with_sigchld_ignored", "record", Host::IgnoresSigchld, true, nullptr},
    {"ok_line_after_chatter_with_host_reaping", "chatty", Host::ReapsChildren, true, nullptr},
};

class ProbeOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(ProbeOutcome, Verdict) {
  const OutcomeCase& c = GetParam();
  ProbeDir d;
  d.place(c.mode);
  become(c.host);
  const size_t fds = harness::open_fds();
  std::string err = "untouched";
  EXPECT_EQ(probe(d, err), c.passes);
  if (c.passes) {
    EXPECT_EQ(err, "untouched");
  } else if (c.host == Host::ReapsChildren && err == kCrashed) {
    // The probe's own wait may still beat the host's handler to the status.
  } else {
    EXPECT_EQ(err, c.message);
  }
  EXPECT_TRUE(harness::no_child_left());
  EXPECT_EQ(harness::open_fds(), fds);
}

INSTANTIATE_TEST_SUITE_P(Probes, ProbeOutcome, testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeMetal, CrashVerdictIsKeptWithoutNewChild) {
  ProbeDir d;
  d.place("crash");
  std::string first;
  ASSERT_FALSE(probe(d, first));
  d.place("record");
  std::string second;
  EXPECT_FALSE(probe(d, second));
  EXPECT_EQ(second, kCrashed);
  EXPECT_TRUE(d.runs().empty());
}

TEST(ProbeMetal, PassVerdictIsKeptWithoutNewChild) {
  ProbeDir d;
  d.place("record");
  std::string err;
  ASSERT_TRUE(probe(d, err));
  d.place("crash");
  EXPECT_TRUE(probe(d, err));
  EXPECT_EQ(d.runs().size(), 1u);
  EXPECT_TRUE(err.empty());
}

// Standard output goes to the library, which reads the verdict there.
TEST(ProbeMetal, ChildGetsLibraryAndSymbolReportingOnAPipe) {
  ProbeDir d;
  d.place("record");
  std::string err;
  ASSERT_TRUE(probe(d, err));
  const std::vector<std::string> runs = d.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].rfind("argc=3 library=" + d.library + " symbol=vg_self_test marker=1 ", 0), 0u)
      << runs[0];
  EXPECT_NE(runs[0].find(" stdout=pipe:[") , std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find(" stderr=/dev/null"), std::string::npos) << runs[0];
}

// Where probe programs sit, relative to the library directory, and how many
// runs of the recording one that gives. The verdict is a pass in every case.
struct PlacementCase {
  const char* name;
  const char* beside;  // stand-in mode placed as <dir>/vorn_vulkan_probe, or null
  bool beside_executable;
  const char* macos;  // stand-in mode placed as <dir>/../MacOS/vorn_vulkan_probe, or null
  size_t runs;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

const PlacementCase kPlacements[] = {
    {"beside_the_library", "record", true, nullptr, 1},
    {"only_in_macos_folder", nullptr, true, "record", 1},
    {"beside_comes_first", "record", true, "crash", 1},
    {"without_execute_permission_is_absent", "record", false, "record", 1},
    {"none_skips", nullptr, true, nullptr, 0},
};

class ProbePlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(ProbePlacement, FindsTheRightProgram) {
  const PlacementCase& c = GetParam();
  ProbeDir d;
  if (c.beside)
    d.place(c.beside, "vorn_vulkan_probe", c.beside_executable ? perms::owner_all
                                                               : perms::owner_read | perms::owner_write);
  if (c.macos) d.place(c.macos, "../MacOS/vorn_vulkan_probe");
  std::string err = "untouched";
  EXPECT_TRUE(probe(d, err));
  EXPECT_EQ(err, "untouched");
  EXPECT_EQ(d.runs().size(), c.runs);
}

INSTANTIATE_TEST_SUITE_P(Placements, ProbePlacement, testing::ValuesIn(kPlacements),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeMetal, InsideProbeChildNoChildIsStarted) {
  setenv("VORN_VULKAN_PROBE_CHILD", "1", 1);
  ProbeDir d;
  d.place("crash");
  std::string err;
  EXPECT_TRUE(probe(d, err));
  EXPECT_STREQ(getenv("VORN_VULKAN_PROBE_CHILD"), "1");
}

// Only "1" marks a probe child; with any other value, or none, a child is
// started with the marker in an environment of its own. The host's environment
// is never written: a thread reading it sees nothing change, and afterwards it
// is byte for byte what it was, the host's own marker value included.
class ProbeMarker : public testing::TestWithParam<const char*> {};

TEST_P(ProbeMarker, ChildAloneGetsTheMarker) {
  const char* host_value = GetParam();  // null: unset
  if (host_value)
    setenv("VORN_VULKAN_PROBE_CHILD", host_value, 1);
  else
    unsetenv("VORN_VULKAN_PROBE_CHILD");
  ProbeDir d;
  d.place("record");
  const harness::Environment before = harness::environment();

  std::atomic<bool> done{false}, changed{false};
  std::thread reader([&] {
    while (!done) {
      const char* v = getenv("VORN_VULKAN_PROBE_CHILD");
      if (!v != !host_value || (v && std::strcmp(v, host_value) != 0)) changed = true;
    }
  });
  std::string err;
  EXPECT_TRUE(probe(d, err));
  done = true;
  reader.join();

  EXPECT_FALSE(changed);
  EXPECT_EQ(harness::environment(), before);
  const std::vector<std::string> runs = d.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].find(" marker=1 "), std::string::npos) << runs[0];
}

INSTANTIATE_TEST_SUITE_P(Values, ProbeMarker, testing::Values(nullptr, "0", ""),
                         [](const auto& info) -> std::string {
                           return !info.param ? "unset" : *info.param ? "zero" : "empty";
                         });

}  // namespace
