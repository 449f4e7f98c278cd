// Finding the Vulkan implementation, through a copy of the built library in a
// scratch directory: its own copy of Vulkan, the search failing, the MoltenVK
// settings, a host that opens the library by a relative name, and a crashing
// probe disabling every export.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "probe_harness.h"
#include "runtime/vk_platform.h"

namespace {

using harness::LastError;
using harness::LibraryCopy;
using harness::TempDir;

struct OwnCopyCase {
  const char* name;
  const char* stand_in;  // placed beside the library as libvulkan.so.1
  const char* message;
};

void PrintTo(const OwnCopyCase& c, std::ostream* os) { *os << c.name; }

const OwnCopyCase kOwnCopies[] = {
    {"without_entry_point", "libstand_in_vulkan_no_gipa.so",
     "vkGetInstanceProcAddr not exported by the Vulkan loader"},
    {"entry_point_knows_nothing", "libstand_in_vulkan_null_gipa.so", "Vulkan loader is unusable"},
};

class OwnVulkanCopy : public testing::TestWithParam<OwnCopyCase> {};

// The copy beside the library is opened in preference to the installed loader.
TEST_P(OwnVulkanCopy, IsOpenedFirst) {
  TempDir tmp;
  harness::install(harness::stand_in(GetParam().stand_in), tmp / "libvulkan.so.1");
  setenv("VORN_TEST_VULKAN_RECORD", (tmp / "vulkan.txt").c_str(), 1);
  LibraryCopy lib(tmp.path());
  EXPECT_EQ(lib.get_precision(), -1);
  EXPECT_EQ(lib.last_error(), (LastError{-40, GetParam().message}));
  EXPECT_EQ(harness::read_lines(tmp / "vulkan.txt"), std::vector<std::string>{"loaded"});
}

INSTANTIATE_TEST_SUITE_P(Copies, OwnVulkanCopy, testing::ValuesIn(kOwnCopies),
                         [](const auto& info) { return std::string(info.param.name); });

// Makes every installed Vulkan loader unopenable for this process only: a
// private mount namespace with /dev/null bound over the loader files. Returns
// why that is impossible here, or nothing.
std::string hide_installed_vulkan() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
  // Private first, so that no mount below leaks out of this process.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + strerror(errno);
  std::set<std::string> files;
  for (const char* dir : {"/lib", "/lib64", "/usr/lib", "/usr/lib64", "/usr/local/lib",
                          "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"}) {
    std::error_code ec;
    for (const auto& entry : harness::fs::directory_iterator(dir, ec)) {
      if (entry.path().filename().string().rfind("libvulkan.so", 0) != 0) continue;
      const harness::fs::path target = harness::fs::canonical(entry.path(), ec);
      if (!ec) files.insert(target.string());
    }
  }
  for (const std::string& f : files)
    if (mount("/dev/null", f.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "binding /dev/null over " + f + ": " + strerror(errno);
  for (const char* candidate : gx::platform::kCandidates)
    if (dlopen(candidate, RTLD_NOW | RTLD_LOCAL)) return std::string(candidate) + " still opens";
  return {};
}

TEST(VulkanSearch, NothingOpensNamesTheTriedCopy) {
  const std::string why = hide_installed_vulkan();
  if (!why.empty()) GTEST_SKIP() << "cannot hide the installed Vulkan loader: " << why;
  TempDir tmp;
  LibraryCopy lib(tmp.path());
  EXPECT_EQ(lib.get_precision(), -1);
  EXPECT_EQ(lib.last_error(),
            (LastError{-40, "Vulkan implementation not found (libvulkan.so.1 / libvulkan.so; tried " +
                                (tmp / "libvulkan.so.1") + ")"}));
}

// A host at its descriptor limit on the first call: the message names the
// cause, whether the probe or the Vulkan copy could not be opened, and the
// next call, with descriptors again, probes and loads.
struct ShortageCase {
  const char* name;
  const char* probe;  // stand-in mode beside the library, or null
  const char* message;
};

void PrintTo(const ShortageCase& c, std::ostream* os) { *os << c.name; }

const ShortageCase kShortages[] = {
    {"without_a_probe", nullptr, "Vulkan loader could not be opened: Too many open files"},
    {"with_a_probe", "record", "Vulkan/Metal probe could not be started: Too many open files"},
};

class OutOfDescriptors : public testing::TestWithParam<ShortageCase> {};

TEST_P(OutOfDescriptors, NamesTheCauseAndTriesAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors (UBSan reads memory through a "
                  "pipe), which the host has none of here";
#endif
  const ShortageCase& c = GetParam();
  harness::ProbeDir d;
  if (c.probe) d.place(c.probe);
  harness::install(harness::stand_in("libstand_in_vulkan_null_gipa.so"),
                   d.lib_dir + "/libvulkan.so.1");
  LibraryCopy lib(d.lib_dir);
  harness::DescriptorsTaken taken(0);
  EXPECT_EQ(lib.get_precision(), -1);
  taken.release();
  EXPECT_EQ(lib.last_error(), (LastError{-40, c.message}));
  EXPECT_TRUE(d.runs().empty());
  EXPECT_EQ(lib.get_precision(), -1);
  EXPECT_EQ(lib.last_error(), (LastError{-40, "Vulkan loader is unusable"}));
  EXPECT_EQ(d.runs().size(), c.probe ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, OutOfDescriptors, testing::ValuesIn(kShortages),
                         [](const auto& info) { return std::string(info.param.name); });

struct MoltenVkCase {
  const char* name;
  const char* fast_math;  // host value before the first call, or null
  const char* log_level;
};

void PrintTo(const MoltenVkCase& c, std::ostream* os) { *os << c.name; }

const MoltenVkCase kMoltenVk[] = {
    {"both_unset", nullptr, nullptr},
    {"host_log_level", nullptr, "4"},
    {"host_fast_math", "1", nullptr},
};

class MoltenVkSettings : public testing::TestWithParam<MoltenVkCase> {};

void set_or_unset(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

std::string shown(const char* value) { return value ? value : "<unset>"; }

// Where MoltenVK is the implementation, what the host left unset gets the
// defaults before the probe, so that its child sees them too; elsewhere the
// environment, and so the child's, stays exactly as the host made it.
TEST_P(MoltenVkSettings, OnlyWhereMoltenVkReadsThem) {
  const MoltenVkCase& c = GetParam();
  set_or_unset("MVK_CONFIG_FAST_MATH_ENABLED", c.fast_math);
  set_or_unset("MVK_CONFIG_LOG_LEVEL", c.log_level);
  harness::ProbeDir d;
  d.place("record");
  harness::install(harness::stand_in("libstand_in_vulkan_null_gipa.so"),
                   d.lib_dir + "/libvulkan.so.1");
  LibraryCopy lib(d.lib_dir);
  const harness::Environment before = harness::environment();
  lib.get_precision();
  const bool defaults = gx::platform::kSetsMoltenVkSettings;
  const char* fast_math = c.fast_math || !defaults ? c.fast_math : "0";
  const char* log_level = c.log_level || !defaults ? c.log_level : "1";
  EXPECT_EQ(shown(getenv("MVK_CONFIG_FAST_MATH_ENABLED")), shown(fast_math));
  EXPECT_EQ(shown(getenv("MVK_CONFIG_LOG_LEVEL")), shown(log_level));
  if (!defaults) {
    EXPECT_EQ(harness::environment(), before);
  }
  const std::vector<std::string> runs = d.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].find(" fast_math=" + shown(fast_math) + " log_level=" + shown(log_level) + " "),
            std::string::npos)
      << runs[0];
}

INSTANTIATE_TEST_SUITE_P(Settings, MoltenVkSettings, testing::ValuesIn(kMoltenVk),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that opens the library by a relative name and then changes directory:
// the library still finds its probe and its own Vulkan copy, and hands the
// probe a path that still names it.
struct RelativeCase {
  const char* name;
  const char* probe;  // stand-in mode beside the library
  LastError error;
  bool vulkan_loaded;
  size_t recorded_runs;
};

void PrintTo(const RelativeCase& c, std::ostream* os) { *os << c.name; }

const RelativeCase kRelative[] = {
    {"crashing_probe_is_found", "crash",
     {-40, "Vulkan/Metal probe crashed (signal 11 in the Metal driver), Vulkan disabled"}, false, 0},
    {"own_vulkan_copy_is_found", "record", {-40, "Vulkan loader is unusable"}, true, 1},
};

class RelativeLoad : public testing::TestWithParam<RelativeCase> {};

TEST_P(RelativeLoad, SurvivesChangeOfDirectory) {
  const RelativeCase& c = GetParam();
  harness::ProbeDir d;
  d.place(c.probe);
  harness::install(harness::stand_in("libstand_in_vulkan_null_gipa.so"),
                   d.lib_dir + "/libvulkan.so.1");
  const std::string vulkan_record = d.tmp / "vulkan.txt";
  setenv("VORN_TEST_VULKAN_RECORD", vulkan_record.c_str(), 1);
  ASSERT_EQ(chdir(d.tmp.path().c_str()), 0);
  LibraryCopy lib(d.lib_dir, "./lib/libvorn_gpu_vulkan.so");
  ASSERT_EQ(chdir("/"), 0);

  EXPECT_EQ(lib.get_precision(), -1);
  EXPECT_EQ(lib.last_error(), c.error);
  EXPECT_EQ(harness::read_lines(vulkan_record).size(), c.vulkan_loaded ? 1u : 0u);
  const std::vector<std::string> runs = d.runs();
  EXPECT_EQ(runs.size(), c.recorded_runs);
  const std::string absolute = harness::fs::canonical(lib.path()).string();
  for (const std::string& run : runs)
    EXPECT_EQ(run.rfind("argc=3 library=" + absolute + " ", 0), 0u) << run;
}

INSTANTIATE_TEST_SUITE_P(Hosts, RelativeLoad, testing::ValuesIn(kRelative),
                         [](const auto& info) { return std::string(info.param.name); });

// Each GPU export with arguments that reach the device, and what it returns on failure.
struct GpuExport {
  const char* name;
  std::function<int(const LibraryCopy&)> call;
  int failed;
};

using Fft2d = int(int, int, int, double*);
using FftProject = int(int, int, int, int, double*, const double*, const double*,
                       const unsigned char*);

std::vector<GpuExport> gpu_exports() {
  static std::vector<double> data(2 * 4 * 4, 1.0), window(4 * 4, 1.0);
  static char name[256];
  static double memory_gb;
  return {
      {"vg_get_precision", [](const LibraryCopy& l) { return l.get_precision(); }, -1},
      {"vg_fft2d",
       [](const LibraryCopy& l) { return l.symbol<Fft2d>("vg_fft2d")(4, 4, 0, data.data()); }, -40},
      {"vg_fft_project",
       [](const LibraryCopy& l) {
         return l.symbol<FftProject>("vg_fft_project")(4, 4, 1, 0, data.data(), window.data(),
                                                       nullptr, nullptr);
       },
       -40},
      {"vg_self_test", [](const LibraryCopy& l) { return l.self_test(name, sizeof name, &memory_gb); },
       0},
  };
}

// The host survives the crash; from then on every export fails at once with the
// probe's message, without a new child and without loading any Vulkan.
TEST(ProbeVerdict, CrashDisablesEveryGpuExport) {
  const LastError crashed{
      -40, "Vulkan/Metal probe crashed (signal 11 in the Metal driver), Vulkan disabled"};
  harness::ProbeDir d;
  d.place("crash");
  harness::install(harness::stand_in("libstand_in_vulkan_null_gipa.so"),
                   d.lib_dir + "/libvulkan.so.1");
  const std::string vulkan_record = d.tmp / "vulkan.txt";
  setenv("VORN_TEST_VULKAN_RECORD", vulkan_record.c_str(), 1);
  LibraryCopy lib(d.lib_dir);
  ASSERT_EQ(lib.get_precision(), -1);
  ASSERT_EQ(lib.last_error(), crashed);

  d.place("record");
  for (const GpuExport& e : gpu_exports()) {
    EXPECT_EQ(e.call(lib), e.failed) << e.name;
    EXPECT_EQ(lib.last_error(), crashed) << e.name;
  }
  EXPECT_TRUE(d.runs().empty());
  EXPECT_TRUE(harness::read_lines(vulkan_record).empty());
  for (const char* candidate : gx::platform::kCandidates)
    EXPECT_EQ(dlopen(candidate, RTLD_NOW | RTLD_NOLOAD), nullptr) << candidate;
}

}  // namespace

namespace {

void on_alarm(int) {}

// The probe's 30 s are wall-clock time: a host whose periodic timer (here a
// SIGALRM every 2 ms, without SA_RESTART) cuts every sleep short still lets a
// slow healthy probe finish, and goes on to load Vulkan.
TEST(ProbeVerdict, HostTimerDoesNotShortenTheLimit) {
  harness::ProbeDir d;
  d.place("slow");
  harness::install(harness::stand_in("libstand_in_vulkan_null_gipa.so"),
                   d.lib_dir + "/libvulkan.so.1");
  LibraryCopy lib(d.lib_dir);
  struct sigaction action {};
  action.sa_handler = on_alarm;
  sigaction(SIGALRM, &action, nullptr);
  const itimerval every_2ms{{0, 2000}, {0, 2000}}, off{};
  setitimer(ITIMER_REAL, &every_2ms, nullptr);
  const int precision = lib.get_precision();
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_EQ(precision, -1);
  EXPECT_EQ(lib.last_error(), (LastError{-40, "Vulkan loader is unusable"}));
}

}  // namespace
