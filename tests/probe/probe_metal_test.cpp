// The driver probe on its own: which probe programs count as a crash, a pass or
// a skip under which host, what the child is given, and that the verdict is
// taken once.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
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
constexpr const char* kHung = "Vulkan/Metal probe did not finish (driver hang), Vulkan disabled";
constexpr int64_t kLimitNs = 30'000'000'000;

bool probe(const ProbeDir& d, std::string& err) { return gx::probe_metal(d.library, d.lib_dir, err); }

// What the host does about its children and signals, set before the probe
// runs. Timer: a SIGALRM every millisecond, whose handler is installed without
// SA_RESTART, so that it cuts every sleep and blocking wait short.
enum class Host { Default, IgnoresSigchld, ReapsChildren, Timer };

void reap_every_child(int) {
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

void on_alarm(int) {}

void become(Host host) {
  if (host == Host::IgnoresSigchld) signal(SIGCHLD, SIG_IGN);
  if (host == Host::Timer) {
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, nullptr);
    const itimerval every_ms{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, nullptr);
  }
  if (host == Host::ReapsChildren) {
    struct sigaction action {};
    action.sa_handler = reap_every_child;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);
  }
}

int64_t real_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The clock the probe keeps its limit by, in clock_gettime's place. Fast runs
// 20 times faster than the real one, so that the limit comes after 1.5 s;
// NearLimit 4.2 times, so that the 6 s of the slow probe are 25 s on it; on
// SlowReads every reading but the first takes 300 ms, so that the child ends
// while the watch reads it, between its read of the output and its look at the
// status. FastWallStepsBack and NearLimitWallStepsAhead are Fast and NearLimit
// with the wall clock (CLOCK_REALTIME, here the scaled clock plus the step)
// stepped 10 minutes back or an hour ahead after its first reading, which the
// limit must not see. LeapsOnceReady runs at the real speed until the
// stand-in has recorded "ready" and then 10 s further on at every reading, so
// that the limit and then the reap limit pass while the killed child is still
// dying.
enum class Clock {
  Real,
  Fast,
  NearLimit,
  SlowReads,
  FastWallStepsBack,
  NearLimitWallStepsAhead,
  LeapsOnceReady
};

constexpr int64_t kSecond = 1'000'000'000;
Clock g_clock = Clock::Real;
int64_t g_origin = 0;
int64_t g_speed = 10;  // in tenths
int64_t g_wall_step = 0, g_wall_offset = 0;
int g_readings = 0, g_wall_readings = 0;
int64_t g_leap = 0;
std::string g_record;

bool stand_in_ready() {
  for (const std::string& line : harness::read_lines(g_record))
    if (line == "ready") return true;
  return false;
}

int64_t monotonic_reading() {
  if (g_clock == Clock::SlowReads && g_readings++ > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (g_clock == Clock::LeapsOnceReady && stand_in_ready()) g_leap += 10 * kSecond;
  return g_origin + (real_ns() - g_origin) * g_speed / 10 + g_leap;
}

int test_clock(clockid_t id, timespec* ts) {
  if (id != CLOCK_MONOTONIC && id != CLOCK_REALTIME) return clock_gettime(id, ts);
  int64_t ns = monotonic_reading();
  if (id == CLOCK_REALTIME) {
    ns += g_wall_offset;
    if (g_wall_readings++ == 0) g_wall_offset = g_wall_step;
  }
  ts->tv_sec = static_cast<time_t>(ns / kSecond);
  ts->tv_nsec = static_cast<long>(ns % kSecond);
  return 0;
}

// Now on the probe's clock, as the probe reads it.
int64_t probe_now() {
  timespec now{};
  gx::g_probe_clock(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kSecond + now.tv_nsec;
}

void use(Clock clock, const ProbeDir& d) {
  g_clock = clock;
  g_origin = real_ns();
  g_record = d.record;
  const bool fast = clock == Clock::Fast || clock == Clock::FastWallStepsBack;
  const bool near = clock == Clock::NearLimit || clock == Clock::NearLimitWallStepsAhead;
  g_speed = fast ? 200 : near ? 42 : 10;
  g_wall_step = clock == Clock::FastWallStepsBack         ? -600 * kSecond
                : clock == Clock::NearLimitWallStepsAhead ? 3600 * kSecond
                                                          : 0;
  if (clock != Clock::Real) gx::g_probe_clock = test_clock;
}

// Pids a stand-in recorded as "<key><pid>": what the "wrapper" started, or the
// "leave_group" stand-in itself.
std::vector<pid_t> recorded_pids(const ProbeDir& d, const std::string& key) {
  std::vector<pid_t> out;
  for (const std::string& line : d.runs())
    if (line.rfind(key, 0) == 0) out.push_back(std::atoi(line.c_str() + key.size()));
  return out;
}

// A stand-in probe under a host and a clock, and the verdict. Without the
// child's exit status only its own "ok" line lets it pass. A hung probe is
// killed, with whatever it started, no earlier than 30 s on the clock and
// not much later; one that does not end within the reap limit of the kill is
// left to the system.
struct OutcomeCase {
  const char* name;
  const char* mode;  // the stand-in placed as the probe
  Host host;
  bool passes;
  const char* message;  // when it does not pass
  Clock clock = Clock::Real;
  const char* records = nullptr;  // the start of a line the stand-in must have recorded
  bool left = false;              // the killed child is left unreaped
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// Past the limit, at most: a poll period and the reap limit on any clock here.
constexpr int64_t kLateNs = 60 * kSecond;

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
    {"ok_line_written_as_the_status_is_lost", "record", Host::IgnoresSigchld, true, nullptr,
     Clock::SlowReads},
    {"slow_probe_near_the_limit_is_trusted", "slow", Host::Default, true, nullptr, Clock::NearLimit},
    {"wall_clock_ahead_does_not_shorten_the_limit", "slow", Host::Default, true, nullptr,
     Clock::NearLimitWallStepsAhead},
    {"hung_probe_is_killed_at_the_limit", "hang", Host::Default, false, kHung, Clock::Fast},
    {"wall_clock_back_does_not_lengthen_the_limit", "hang", Host::Default, false, kHung,
     Clock::FastWallStepsBack},
    {"hung_probe_with_host_reaping", "hang", Host::ReapsChildren, false, kHung, Clock::Fast},
    {"hung_wrapper_is_killed_with_its_children", "wrapper", Host::Default, false, kHung,
     Clock::Fast},
    // It joined the host's group: the group kill misses it, the direct one does not.
    {"hung_probe_that_left_its_group_is_killed", "leave_group", Host::Default, false, kHung,
     Clock::Fast, "left_group="},
    {"slow_dying_probe_is_reaped_through_host_signals", "hang_big", Host::Timer, false, kHung,
     Clock::Fast, "ready"},
    {"killed_probe_still_dying_at_the_reap_limit_is_left", "hang_big", Host::Default, false, kHung,
     Clock::LeapsOnceReady, "ready", true},
};

bool recorded(const ProbeDir& d, const std::string& start) {
  for (const std::string& line : d.runs())
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

class ProbeOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(ProbeOutcome, Verdict) {
  const OutcomeCase& c = GetParam();
  ProbeDir d;
  d.place(c.mode);
  become(c.host);
  use(c.clock, d);
  const size_t fds = harness::open_fds();
  std::string err = "untouched";
  const bool hangs = c.message == kHung;
  const int64_t start = hangs ? probe_now() : 0;
  EXPECT_EQ(probe(d, err), c.passes);
  if (hangs) {
    const int64_t took = probe_now() - start;
    EXPECT_GE(took, kLimitNs);
    EXPECT_LE(took, kLimitNs + kLateNs);
  }
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  if (c.records) {
    EXPECT_TRUE(recorded(d, c.records)) << "the stand-in never recorded " << c.records;
  }
  for (const pid_t p : recorded_pids(d, "grandchild=")) {
    for (int i = 0; i < 200 && !harness::ended(p); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(harness::ended(p)) << "grandchild " << p << " still runs";
    if (!harness::ended(p)) kill(p, SIGKILL);  // not left behind by a failing run
  }
  for (const pid_t p : recorded_pids(d, "left_group=")) {
    if (!harness::ended(p) && kill(p, SIGKILL) == 0) {  // not left behind by a failing run
      ADD_FAILURE() << "probe " << p << " outside its group still runs";
      waitpid(p, nullptr, 0);
    }
  }
  if (c.passes) {
    EXPECT_EQ(err, "untouched");
  } else if (c.host == Host::ReapsChildren && err == kCrashed) {
    // The probe's own wait may still beat the host's handler to the status.
  } else {
    EXPECT_EQ(err, c.message);
  }
  if (c.left) {
    EXPECT_FALSE(harness::no_child_left()) << "the probe waited for the child to the end";
    while (waitpid(-1, nullptr, 0) > 0) {  // the killed child, reaped here instead
    }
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

// A host out of descriptors cannot start the probe (no pipe for its output).
// That is no verdict: the call fails naming the cause, and the next one,
// with descriptors again, probes.
TEST(ProbeMetal, HostOutOfDescriptorsLeavesNoVerdict) {
  ProbeDir d;
  d.place("record");
  const size_t fds = harness::open_fds();
  std::string err;
  {
    const harness::DescriptorsTaken taken(0);
    EXPECT_FALSE(probe(d, err));
  }
  EXPECT_EQ(err, "Vulkan/Metal probe could not be started: Too many open files");
  EXPECT_TRUE(d.runs().empty());
  EXPECT_EQ(harness::open_fds(), fds);
  std::string again = "untouched";
  EXPECT_TRUE(probe(d, again));
  EXPECT_EQ(again, "untouched");
  EXPECT_EQ(d.runs().size(), 1u);
  EXPECT_TRUE(harness::no_child_left());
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
  // Neither end of the pipe reaches the child beyond its standard output.
  EXPECT_NE(runs[0].find(" stdout_fds=1 "), std::string::npos) << runs[0];
}

// The host's open file, socket and pipe, none of them close-on-exec, one of
// them far up: the child has standard input, output and error only.
TEST(ProbeMetal, ChildKeepsNoneOfTheHostsDescriptors) {
  ProbeDir d;
  d.place("record");
  const int file = open("/dev/null", O_RDONLY);
  int sockets[2], pipe_ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_EQ(dup2(pipe_ends[0], 251), 251);
  std::string err;
  EXPECT_TRUE(probe(d, err));
  for (const int fd : {file, sockets[0], sockets[1], pipe_ends[0], pipe_ends[1], 251}) close(fd);
  const std::vector<std::string> runs = d.runs();
  ASSERT_EQ(runs.size(), 1u);
  const size_t fds = runs[0].rfind(" fds=");
  ASSERT_NE(fds, std::string::npos) << runs[0];
  EXPECT_EQ(runs[0].substr(fds), " fds=0,1,2");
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
  // A name the marker's is the start of belongs to the host, not the library.
  setenv("VORN_VULKAN_PROBE_CHILD_X", "kept", 1);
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
  EXPECT_NE(runs[0].find(" neighbour=kept"), std::string::npos) << runs[0];
}

INSTANTIATE_TEST_SUITE_P(Values, ProbeMarker, testing::Values(nullptr, "0", ""),
                         [](const auto& info) -> std::string {
                           return !info.param ? "unset" : *info.param ? "zero" : "empty";
                         });

}  // namespace
