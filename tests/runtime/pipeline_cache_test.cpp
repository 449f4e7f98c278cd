// The pipeline cache file: what one process writes, the next hands to the
// driver; a file of another device, driver or library version, or a damaged
// one, is ignored and replaced; a directory that cannot be written, or a
// driver whose cache calls fail, costs the reuse and nothing else; `off`
// keeps no file; what a hostile host puts in the file's place or limits
// neither blocks nor kills the process. Each run is a child process of its
// own, so that it starts as a new process does: no device, the environment
// not yet read.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "fake_fixture.h"
#include "include/vorn_gpu_vulkan.h"
#include "kernels/kernels.h"
#include "runtime/vk_internal.h"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<unsigned char>;

// The stand-in's default device, as its driver header and our file name it.
constexpr const char* kFileName = "pipelines-fa4e-0001.vkcache";
constexpr size_t kFileHeader = 72;  // our header before the driver's data
constexpr size_t kLibraryVersionAt = 40;
constexpr size_t kDriverVersionAt = 20;
constexpr size_t kUuidAt = 24;
constexpr size_t kDriverDeviceIdAt = 12;  // in VkPipelineCacheHeaderVersionOne

// What one process saw: two transforms of one shape, the second with nothing
// new to build.
struct Seen {
  int code = -1;             // of the first transform
  int again = -1;            // of the second
  std::string initial_size;  // of vkCreatePipelineCache, "" when not called
  std::string accepted;
  std::string creations;  // the initial_size= words of every vkCreatePipelineCache
  std::string cached;     // the cached= words of the pipeline creations, joined by blanks
  int data_calls = 0;     // vkGetPipelineCacheData calls after the first transform
  int data_calls_again = 0;
  int errors = 0;
  std::string error;
};

std::string word(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

// The words of one key in every line of a command, each followed by a blank.
std::string words(const std::string& command, const std::string& key) {
  std::string out;
  for (int i = 0; i < fixture::event_lines(command); ++i)
    out += word(fixture::event_line(command, i), key) + " ";
  return out;
}

// What a process does besides its two transforms: before the first, and
// between the first (once its calls are counted) and the second.
struct Steps {
  std::function<void()> before;
  std::function<void()> between;
};

std::string observe(const std::string& scenario, const Steps& steps) {
  if (fakevk_script(scenario.c_str()) != 0) return "";
  if (steps.before) steps.before();
  std::vector<double> z(2 * 12 * 10, 0.5);
  Seen r;
  r.code = vg_fft2d(12, 10, 0, z.data());
  r.data_calls = fakevk_calls("vkGetPipelineCacheData");
  if (steps.between) steps.between();
  r.again = vg_fft2d(12, 10, 1, z.data());
  r.data_calls_again = fakevk_calls("vkGetPipelineCacheData");
  const std::string create = fixture::event_line("vkCreatePipelineCache");
  std::ostringstream out;
  out << r.code << "\n" << r.again << "\n" << word(create, "initial_size") << "\n"
      << word(create, "accepted") << "\n" << words("vkCreatePipelineCache", "initial_size") << "\n"
      << words("vkCreateComputePipelines", "cached") << "\n" << r.data_calls << "\n"
      << r.data_calls_again << "\n" << fakevk_error_count() << "\n"
      << fixture::event_line("error") << "\n";
  return out.str();
}

// Runs body in a new child process and returns what it gave; "killed" when
// the child did not end by itself (a minute at most: a run that blocks is a
// failure, not a hang of the suite).
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    alarm(60);
    const std::string text = body();
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    _exit(0);  // as a process that simply ends: no teardown
  }
  close(fds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "killed";
}

// Runs observe() in a new child process.
Seen run_process(const std::string& scenario = "", const Steps& steps = {}) {
  const std::string text = in_child([&] { return observe(scenario, steps); });
  Seen r;
  std::istringstream in(text);
  std::string line;
  auto next = [&] { return std::getline(in, line) ? line : std::string(); };
  r.code = std::atoi(next().c_str());
  r.again = std::atoi(next().c_str());
  r.initial_size = next();
  r.accepted = next();
  r.creations = next();
  r.cached = next();
  r.data_calls = std::atoi(next().c_str());
  r.data_calls_again = std::atoi(next().c_str());
  r.errors = std::atoi(next().c_str());
  r.error = next();
  if (text == "killed") r.code = -1000;
  return r;
}

Bytes read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Regular files below root, relative to it.
std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  return out;
}

// A scratch directory, and an environment in which only the given variables
// of the library (and XDG_CACHE_HOME, HOME) are set.
struct CacheTest : testing::Test {
  void SetUp() override {
    char name[] = "/tmp/vorn_pipeline_cache_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root = name;
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "VORN_", 5) == 0) names.emplace_back(*e, std::strchr(*e, '=') - *e);
    for (const std::string& n : names) unsetenv(n.c_str());
    unsetenv("XDG_CACHE_HOME");
    setenv("HOME", (root / "home").c_str(), 1);
  }
  void TearDown() override {
    for (auto m = mounted.rbegin(); m != mounted.rend(); ++m) umount2(m->c_str(), MNT_DETACH);
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root);
  }
  void use_directory(const fs::path& dir) { setenv("VORN_GPU_PIPELINE_CACHE", dir.c_str(), 1); }
  // Mounts at target for this test alone, in a mount namespace of its own (the
  // processes it starts share it); undone at the end. Why it cannot, or "".
  std::string mount_here(const char* source, const fs::path& target, const char* type,
                         unsigned long flags, const char* options) {
    if (!private_mounts && unshare(CLONE_NEWNS) != 0)
      return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    // Private first, so that no mount leaks out of this process.
    if (!private_mounts && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + strerror(errno);
    private_mounts = true;
    if (mount(source, target.c_str(), type, flags, options) != 0)
      return std::string("mounting ") + source + ": " + strerror(errno);
    mounted.push_back(target);
    return "";
  }
  fs::path root;
  bool private_mounts = false;
  std::vector<fs::path> mounted;
};

// A first process that builds pipelines leaves a file.
void expect_first_run(const Seen& r, const fs::path& file) {
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.again, 0);
  EXPECT_EQ(r.initial_size, "0") << "nothing to hand to the driver";
  EXPECT_EQ(r.cached, "0 0 ");
  EXPECT_EQ(r.errors, 0) << r.error;
  EXPECT_TRUE(fs::is_regular_file(file)) << file;
}

// A later process hands the file's data to the driver, which finds every
// pipeline in it.
void expect_warm_run(const Seen& r, const fs::path& file) {
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.initial_size, std::to_string(fs::file_size(file) - kFileHeader));
  EXPECT_EQ(r.accepted, "1");
  EXPECT_EQ(r.cached, "1 1 ");
  EXPECT_EQ(r.errors, 0) << r.error;
}

TEST_F(CacheTest, NextProcessHandsTheFileToTheDriver) {
  use_directory(root / "cache");
  const fs::path file = root / "cache" / kFileName;
  const Seen first = run_process();
  expect_first_run(first, file);
  // The size, then the data; a transform that builds nothing reads neither.
  EXPECT_EQ(first.data_calls, 2);
  EXPECT_EQ(first.data_calls_again, 2);
  const Bytes written = read_bytes(file);
  ASSERT_GT(written.size(), kFileHeader + 32);

  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  const Seen second = run_process();
  expect_warm_run(second, file);
  EXPECT_EQ(second.data_calls, 2) << "the data, compared with the file's: nothing new";
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same data is not written again";
  EXPECT_EQ(read_bytes(file), written);
  EXPECT_EQ(files_below(root), std::vector<std::string>{std::string("cache/") + kFileName})
      << "no temporary file left";
}

// What happens to the file between two processes, or which device the later
// processes run on: either way the file does not fit, is handed to no
// driver, and is replaced by the next process that builds pipelines.
struct Misfit {
  const char* name;
  std::function<void(Bytes&)> damage;  // null: the file stays as written
  const char* later_scenario;
};

void PrintTo(const Misfit& m, std::ostream* os) { *os << m.name; }

// The file's driver data with the driver header of another device, behind a
// header of ours that is right in every field.
void other_devices_driver_header(Bytes& file) {
  VkPhysicalDeviceProperties p{};
  p.vendorID = 0xFA4E;
  p.deviceID = 1;
  p.driverVersion = 1;
  std::memcpy(p.pipelineCacheUUID, "fakevk", 6);
  Bytes data(file.begin() + kFileHeader, file.end());
  data[kDriverDeviceIdAt] ^= 2;
  char name[] = "/tmp/vorn_pipeline_cache_file_XXXXXX";
  const int fd = mkstemp(name);
  close(fd);
  ASSERT_TRUE(gx::write_pipeline_cache(name, p, data));
  // The same header with the driver's own data is what the library reads back.
  Bytes own(file.begin() + kFileHeader, file.end());
  ASSERT_TRUE(gx::write_pipeline_cache(name, p, own));
  ASSERT_EQ(read_bytes(name), file) << "the header written here is the library's own";
  ASSERT_TRUE(gx::write_pipeline_cache(name, p, data));
  file = read_bytes(name);
  unlink(name);
}

const Misfit kMisfits[] = {
    {"truncated", [](Bytes& b) { b.resize(b.size() / 2); }, ""},
    {"cut_in_our_header", [](Bytes& b) { b.resize(40); }, ""},
    {"empty", [](Bytes& b) { b.clear(); }, ""},
    {"flipped_data_byte", [](Bytes& b) { b.back() ^= 1; }, ""},
    {"one_byte_more", [](Bytes& b) { b.push_back(0); }, ""},
    {"other_library_version",
     [](Bytes& b) { std::memcpy(&b[kLibraryVersionAt], "0.0.1\0\0\0\0\0\0\0\0\0\0", 16); }, ""},
    {"other_driver_version_in_our_header", [](Bytes& b) { b[kDriverVersionAt] ^= 4; }, ""},
    {"other_uuid_in_our_header", [](Bytes& b) { b[kUuidAt] ^= 1; }, ""},
    {"not_a_cache_file", [](Bytes& b) { std::fill(b.begin(), b.end(), 'x'); }, ""},
    {"driver_header_of_another_device", other_devices_driver_header, ""},
    {"read_by_a_driver_of_another_version", nullptr, "device Fake GPU\ndriver_version 2\n"},
    {"read_by_a_device_of_another_cache_uuid", nullptr,
     "device Fake GPU\ncache_uuid 00112233445566778899aabbccddeeff\n"},
};

class MisfitFile : public CacheTest, public testing::WithParamInterface<Misfit> {};

// A process that finds what does not fit in the file's place hands nothing to
// the driver, works, and leaves a regular file that the next process uses.
void expect_ignored_and_replaced(const fs::path& file, const std::string& scenario,
                                 const Steps& steps = {}) {
  const Seen misfit = run_process(scenario, steps);
  EXPECT_EQ(misfit.code, 0);
  EXPECT_EQ(misfit.again, 0);
  EXPECT_EQ(misfit.initial_size, "0") << "handed to the driver";
  EXPECT_EQ(misfit.cached, "0 0 ");
  EXPECT_EQ(misfit.errors, 0) << misfit.error;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  expect_warm_run(run_process(scenario), file);
}

TEST_P(MisfitFile, IsIgnoredAndReplaced) {
  const Misfit& m = GetParam();
  use_directory(root);
  const fs::path file = root / kFileName;
  expect_first_run(run_process(), file);
  if (m.damage) {
    Bytes b = read_bytes(file);
    m.damage(b);
    write_bytes(file, b);
  }
  expect_ignored_and_replaced(file, m.later_scenario);
}

INSTANTIATE_TEST_SUITE_P(Cases, MisfitFile, testing::ValuesIn(kMisfits),
                         [](const auto& info) { return std::string(info.param.name); });

// What a hostile host puts in the file's place, once a good file was written:
// opening it for reading could block for ever (a FIFO without a writer) or
// make a terminal the process's own, so that its hang-up and interrupt reach
// the process; a link may lead anywhere. None is read.
struct Hostile {
  const char* name;
  // Puts it at file; false when this host cannot make one.
  std::function<bool(const fs::path& file, const fs::path& root)> place;
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

// The subsidiary side of a pseudo-terminal whose manager side this process
// holds open until it ends; empty when none can be had.
std::string terminal() {
  static const std::string name = [] {
    const int manager = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (manager < 0 || grantpt(manager) != 0 || unlockpt(manager) != 0) return std::string();
    const char* subsidiary = ptsname(manager);
    return subsidiary ? std::string(subsidiary) : std::string();
  }();
  return name;
}

const Hostile kHostiles[] = {
    {"fifo", [](const fs::path& file, const fs::path&) {
       return fs::remove(file) && mkfifo(file.c_str(), 0600) == 0;
     }},
    {"link_to_a_fifo",
     [](const fs::path& file, const fs::path& root) {
       return mkfifo((root / "fifo").c_str(), 0600) == 0 && fs::remove(file) &&
              symlink((root / "fifo").c_str(), file.c_str()) == 0;
     }},
    {"link_to_a_terminal", [](const fs::path& file, const fs::path&) {
       return !terminal().empty() && fs::remove(file) &&
              symlink(terminal().c_str(), file.c_str()) == 0;
     }},
    {"link_to_a_fitting_file", [](const fs::path& file, const fs::path& root) {
       fs::rename(file, root / "elsewhere");
       return symlink((root / "elsewhere").c_str(), file.c_str()) == 0;
     }},
};

// A process in a session of its own without a controlling terminal, which the
// first terminal it opens without O_NOCTTY would become; one that got a
// terminal ends there.
Steps without_a_terminal() {
  Steps steps;
  steps.before = [] { setsid(); };
  steps.between = [] {
    if (open("/dev/tty", O_RDONLY | O_NOCTTY) >= 0) _exit(3);
  };
  return steps;
}

class HostileFile : public CacheTest, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileFile, IsIgnoredAndReplaced) {
  use_directory(root);
  const fs::path file = root / kFileName;
  expect_first_run(run_process(), file);
  if (!GetParam().place(file, root)) GTEST_SKIP() << "cannot be made here: " << strerror(errno);
  expect_ignored_and_replaced(file, "", without_a_terminal());
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileFile, testing::ValuesIn(kHostiles),
                         [](const auto& info) { return std::string(info.param.name); });

// A terminal itself in the file's place (bound over it): not taken for the
// process's own, and not read.
TEST_F(CacheTest, TerminalInTheFilesPlaceIsNotTaken) {
  use_directory(root);
  const fs::path file = root / kFileName;
  expect_first_run(run_process(), file);
  if (terminal().empty()) GTEST_SKIP() << "no pseudo-terminal here";
  const std::string why = mount_here(terminal().c_str(), file, nullptr, MS_BIND, nullptr);
  if (!why.empty()) GTEST_SKIP() << why;
  const Seen r = run_process("", without_a_terminal());
  EXPECT_EQ(r.code, 0) << "the process took the terminal";
  EXPECT_EQ(r.initial_size, "0");
  EXPECT_EQ(r.errors, 0) << r.error;
}

// Directories the library cannot write: the transforms work, uncached.
struct Unwritable {
  const char* name;
  std::function<fs::path(const fs::path& root)> make;
  bool root_can_write;  // a superuser writes it all the same
};

void PrintTo(const Unwritable& u, std::ostream* os) { *os << u.name; }

const Unwritable kUnwritable[] = {
    {"below_a_regular_file",
     [](const fs::path& root) {
       write_bytes(root / "file", {1});
       return root / "file" / "cache";
     },
     false},
    {"in_proc", [](const fs::path&) { return fs::path("/proc/self/vorn_gpu_cache"); }, false},
    {"read_only_directory",
     [](const fs::path& root) {
       fs::create_directory(root / "ro");
       fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::owner_exec);
       return root / "ro";
     },
     true},
};

class UnwritableDirectory : public CacheTest, public testing::WithParamInterface<Unwritable> {};

TEST_P(UnwritableDirectory, CostsOnlyTheReuse) {
  const Unwritable& u = GetParam();
  const fs::path dir = u.make(root);
  use_directory(dir);
  for (int run = 0; run < 2; ++run) {
    const Seen r = run_process();
    EXPECT_EQ(r.code, 0) << run;
    EXPECT_EQ(r.again, 0) << run;
    EXPECT_EQ(r.errors, 0) << r.error;
    if (!u.root_can_write || geteuid() != 0) {
      EXPECT_EQ(r.initial_size, "0") << run;
    }
  }
  if (!u.root_can_write || geteuid() != 0) {
    EXPECT_FALSE(fs::exists(dir / kFileName));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableDirectory, testing::ValuesIn(kUnwritable),
                         [](const auto& info) { return std::string(info.param.name); });

// A file made while the directory was writable is still read.
TEST_F(CacheTest, ReadOnlyDirectoryStillServesItsFile) {
  use_directory(root / "ro");
  expect_first_run(run_process(), root / "ro" / kFileName);
  fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  expect_warm_run(run_process(), root / "ro" / kFileName);
}

// Where the file goes, by the environment; relative to the scratch directory,
// "" for nowhere. Null leaves a variable unset; HOME is always root/home.
struct Location {
  const char* name;
  const char* own;  // VORN_GPU_PIPELINE_CACHE, below root unless "off"/"OFF"/""
  const char* xdg;  // XDG_CACHE_HOME, below root unless relative or ""
  const char* file;
};

void PrintTo(const Location& l, std::ostream* os) { *os << l.name; }

const Location kLocations[] = {
    {"own_directory_first", "own", "xdg", "own/pipelines-fa4e-0001.vkcache"},
    {"xdg_cache_home", nullptr, "xdg", "xdg/vorn_gpu/pipelines-fa4e-0001.vkcache"},
    {"empty_own_variable_is_unset", "", "xdg", "xdg/vorn_gpu/pipelines-fa4e-0001.vkcache"},
    {"home_without_xdg", nullptr, nullptr, "home/.cache/vorn_gpu/pipelines-fa4e-0001.vkcache"},
    {"home_for_empty_xdg", nullptr, "", "home/.cache/vorn_gpu/pipelines-fa4e-0001.vkcache"},
    {"home_for_relative_xdg", nullptr, "relative",
     "home/.cache/vorn_gpu/pipelines-fa4e-0001.vkcache"},
    {"off", "off", "xdg", ""},
    {"OFF", "OFF", "xdg", ""},
};

class FileLocation : public CacheTest, public testing::WithParamInterface<Location> {};

TEST_P(FileLocation, FollowsTheEnvironment) {
  const Location& l = GetParam();
  auto below_root = [&](const char* v) {
    const std::string s = v;
    return s.empty() || s == "off" || s == "OFF" || s == "relative" ? s : (root / s).string();
  };
  if (l.own) setenv("VORN_GPU_PIPELINE_CACHE", below_root(l.own).c_str(), 1);
  if (l.xdg) setenv("XDG_CACHE_HOME", below_root(l.xdg).c_str(), 1);
  const Seen r = run_process();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.errors, 0) << r.error;
  const std::vector<std::string> want =
      *l.file ? std::vector<std::string>{l.file} : std::vector<std::string>{};
  EXPECT_EQ(files_below(root), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileLocation, testing::ValuesIn(kLocations),
                         [](const auto& info) { return std::string(info.param.name); });

// Off reads no file either, even one in the place it would use.
TEST_F(CacheTest, OffReadsNothing) {
  setenv("XDG_CACHE_HOME", (root / "xdg").c_str(), 1);
  const fs::path file = root / "xdg" / "vorn_gpu" / kFileName;
  expect_first_run(run_process(), file);
  setenv("VORN_GPU_PIPELINE_CACHE", "off", 1);
  const Bytes kept = read_bytes(file);
  const Seen r = run_process();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.initial_size, "0");
  EXPECT_EQ(read_bytes(file), kept);
}

// The driver's cache calls fail, or its data is not of this device: the
// transforms work, no file is written, and a later sound process writes one.
struct DriverFault {
  const char* name;
  const char* scenario;
};

void PrintTo(const DriverFault& f, std::ostream* os) { *os << f.name; }

const DriverFault kDriverFaults[] = {
    {"no_cache", "fail vkCreatePipelineCache 0 VK_ERROR_OUT_OF_HOST_MEMORY\n"},
    {"no_data_size", "fail vkGetPipelineCacheData 0 VK_ERROR_OUT_OF_HOST_MEMORY\n"},
    {"no_data", "fail vkGetPipelineCacheData 2 VK_ERROR_OUT_OF_DEVICE_MEMORY\n"},
    {"empty_data", "cache_data empty\n"},
    {"shorter_than_a_header", "cache_data 20000000010000004efa0000\n"},
    {"header_of_another_device",
     "cache_data 20000000010000004efa00000200000066616b65766b00000000000000000000\n"},
    {"header_of_another_version",
     "cache_data 20000000020000004efa00000100000066616b65766b00000000000000000000\n"},
};

class DriverCacheFault : public CacheTest, public testing::WithParamInterface<DriverFault> {};

TEST_P(DriverCacheFault, CostsOnlyTheReuse) {
  use_directory(root);
  const Seen r = run_process(GetParam().scenario);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.again, 0);
  EXPECT_EQ(r.errors, 0) << r.error;
  EXPECT_EQ(files_below(root), std::vector<std::string>{});
  expect_first_run(run_process(), root / kFileName);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverCacheFault, testing::ValuesIn(kDriverFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The file read once per device: a driver that makes no cache is offered the
// file's data again at every pipeline, from memory.
TEST_F(CacheTest, FileIsReadOncePerDevice) {
  use_directory(root);
  const fs::path file = root / kFileName;
  expect_first_run(run_process(), file);
  const std::string data_size = std::to_string(fs::file_size(file) - kFileHeader);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Closes too, so that no two opens in a row are merged into one event.
  ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_CLOSE), 0);
  const Seen r = run_process("fail vkCreatePipelineCache 0 VK_ERROR_OUT_OF_HOST_MEMORY\n");
  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      opens += (e->mask & IN_OPEN) != 0;
      at += sizeof(inotify_event) + e->len;
    }
  }
  close(watch);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.errors, 0) << r.error;
  EXPECT_EQ(opens, 1);
  // At the device's creation and at each of the two pipelines: the data, then an empty cache.
  std::string offered;
  for (int i = 0; i < 3; ++i) offered += data_size + " 0 ";
  EXPECT_EQ(r.creations, offered);
}

std::string hex(const Bytes& bytes) {
  std::string out;
  char digits[3];
  for (unsigned char b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

// Driver data of the file's size but other bytes replaces the file, by a new
// file renamed over it: a reader that holds the old file keeps it whole.
TEST_F(CacheTest, OtherDataOfTheSameSizeReplacesTheFile) {
  use_directory(root);
  const fs::path file = root / kFileName;
  expect_first_run(run_process(), file);
  const Bytes old = read_bytes(file);
  fs::create_hard_link(file, root / "reader");
  Bytes other(old.begin() + kFileHeader, old.end());  // the stand-in's header, two keys
  for (size_t i = sizeof(VkPipelineCacheHeaderVersionOne); i < other.size(); ++i) other[i] ^= 0x5a;
  const Seen r = run_process("cache_data " + hex(other) + "\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.errors, 0) << r.error;
  const Bytes now = read_bytes(file);
  ASSERT_EQ(now.size(), old.size());
  EXPECT_EQ(Bytes(now.begin() + kFileHeader, now.end()), other);
  EXPECT_EQ(read_bytes(root / "reader"), old) << "written in place";
}

// Temporary files of writers that were killed before their rename: those of
// a process that is gone, and those untouched for two minutes, go when the
// file is next written, whichever device's file they were for; a live
// writer's fresh one and files of other names stay.
TEST_F(CacheTest, WritingRemovesWhatKilledWritersLeft) {
  use_directory(root);
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string live = std::to_string(getpid()), dead = std::to_string(gone);
  const std::string own = std::string(kFileName) + ".";
  const std::vector<std::string> stale = {own + dead + ".11.tmp", own + live + ".12.tmp",
                                          "pipelines-fa4e-0002.vkcache." + dead + ".13.tmp"};
  const std::vector<std::string> kept = {own + live + ".14.tmp", own + "x.15.tmp", "notes.tmp",
                                         own + dead + ".16.tmp.part"};
  for (const auto& names : {stale, kept})
    for (const std::string& name : names) write_bytes(root / name, {1});
  fs::last_write_time(root / stale[1],
                      fs::file_time_type::clock::now() - std::chrono::minutes(2));
  expect_first_run(run_process(), root / kFileName);
  std::vector<std::string> want = kept;
  want.push_back(kFileName);
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = files_below(root);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// A file size limit below the file's size, with SIGXFSZ as it is by default
// (which kills) or ignored (the write fails): the process writes nothing,
// leaves nothing, and works; the next process without the limit writes as usual.
struct SizeLimit {
  const char* name;
  rlim_t bytes;
  bool ignore_signal;
};

void PrintTo(const SizeLimit& l, std::ostream* os) { *os << l.name; }

const SizeLimit kSizeLimits[] = {
    {"zero", 0, false},
    {"below_the_file", 100, false},
    {"below_the_file_signal_ignored", 100, true},
};

class FileSizeLimit : public CacheTest, public testing::WithParamInterface<SizeLimit> {};

TEST_P(FileSizeLimit, SkipsTheWrite) {
  const SizeLimit& l = GetParam();
  use_directory(root);
  Steps steps;
  steps.before = [&] {
    if (l.ignore_signal) signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = l.bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  const Seen r = run_process("", steps);
  EXPECT_EQ(r.code, 0) << "the process did not end by itself";
  EXPECT_EQ(r.again, 0);
  EXPECT_EQ(r.errors, 0) << r.error;
  EXPECT_EQ(files_below(root), std::vector<std::string>{});
  expect_first_run(run_process(), root / kFileName);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileSizeLimit, testing::ValuesIn(kSizeLimits),
                         [](const auto& info) { return std::string(info.param.name); });

// A write that fails part-way (a file system of one page fills up in the
// driver's 8 KiB) removes its temporary file; the process works on.
TEST_F(CacheTest, WriteThatFailsPartWayLeavesNothing) {
  fs::create_directory(root / "small");
  const std::string why = mount_here("tmpfs", root / "small", "tmpfs", 0, "size=4k");
  if (!why.empty()) GTEST_SKIP() << why;
  use_directory(root / "small");
  const Seen r = run_process("cache_data_size 8K\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.again, 0);
  EXPECT_EQ(r.data_calls, 2) << "a write was tried";
  EXPECT_EQ(r.errors, 0) << r.error;
  EXPECT_EQ(files_below(root / "small"), std::vector<std::string>{});
}

// A cache whose data outgrows its bound starts again empty: the driver's cache
// is made anew without data, and nothing is written.
TEST_F(CacheTest, CacheBeyondItsBoundStartsAgainEmpty) {
  use_directory(root);
  const Seen r = run_process("cache_data_size 65M\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.again, 0);
  EXPECT_EQ(r.errors, 0) << r.error;
  EXPECT_EQ(r.creations, "0 0 ");
  EXPECT_EQ(files_below(root), std::vector<std::string>{});
}

// A submission with one dispatch of a pipeline specialised by spec, built on
// the way, after which the library writes the cache.
void build_pipeline(gx::Stream& stream, unsigned spec) {
  stream.begin();
  const vg::RadixPush push{};
  stream.dispatch_raw(vg::kKernelRadix, &push, sizeof push, 1, 1, spec, 0);
  stream.submit_and_wait("pipeline cache test");
}

// A process on the runtime alone: a pipeline built and submitted, then
// `between`, another built and submitted, then the device torn down. Gives
// the vkGetPipelineCacheData calls after each of the three, and whether
// anything went wrong, as "<calls> <calls> <calls> <errors>".
std::string two_pipelines_then_teardown(const std::function<void()>& between) {
  std::ostringstream out;
  try {
    auto stream = std::make_unique<gx::Stream>(vg::dev(), true);
    build_pipeline(*stream, 1);
    out << fakevk_calls("vkGetPipelineCacheData") << " ";
    if (between) between();
    build_pipeline(*stream, 2);
    out << fakevk_calls("vkGetPipelineCacheData") << " ";
    stream.reset();
    gx::drop_device();
    out << fakevk_calls("vkGetPipelineCacheData") << " " << fakevk_error_count();
  } catch (const gx::Error& e) {
    out << "failed " << e.what();
  }
  return out.str();
}

// A slow driver (100 ms for the size and as long for the data): the write
// after the second pipeline waits for its spacing, ten times what the first
// took, and the teardown writes what it waited for.
TEST_F(CacheTest, WritesAreSpacedAndTheTeardownWritesTheRest) {
  use_directory(root);
  const std::string seen = in_child([] {
    fakevk_script("cache_data_delay 100\n");
    return two_pipelines_then_teardown(nullptr);
  });
  EXPECT_EQ(seen, "2 2 4 0") << "data calls after each pipeline and the teardown, errors";
  constexpr size_t kDriverHeader = sizeof(VkPipelineCacheHeaderVersionOne);
  EXPECT_EQ(fs::file_size(root / kFileName), kFileHeader + kDriverHeader + 2 * sizeof(uint64_t))
      << "both pipelines in the file";
}

// A relative directory is the one below the working directory of the first
// read: a host that changes directory later still writes there.
TEST_F(CacheTest, RelativeDirectoryIsFixedWhenFirstRead) {
  fs::create_directories(root / "first");
  fs::create_directories(root / "later");
  setenv("VORN_GPU_PIPELINE_CACHE", "cache", 1);
  const fs::path first = root / "first", later = root / "later";
  const std::string seen = in_child([&] {
    fakevk_script("");
    if (chdir(first.c_str()) != 0) return std::string("chdir failed");
    return two_pipelines_then_teardown([&] {
      if (chdir(later.c_str()) != 0) std::abort();
    });
  });
  EXPECT_EQ(seen.substr(seen.size() - 2), " 0") << seen;
  EXPECT_EQ(files_below(root), std::vector<std::string>{std::string("first/cache/") + kFileName});
}

// Whether pipeline_mutex is free while the writer opens its temporary file,
// which a fanotify permission event holds until the look is over: "free",
// "held", or why it cannot be seen ("skip: ...").
std::string pipeline_lock_while_writing(const fs::path& dir) {
  gx::Device& device = vg::dev();
  auto stream = std::make_unique<gx::Stream>(device, true);
  const int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (watch < 0) return std::string("skip: fanotify_init: ") + strerror(errno);
  if (fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                    dir.c_str()) != 0)
    return std::string("skip: fanotify_mark: ") + strerror(errno);
  std::string lock = "never written";
  std::thread watcher([&] {
    for (bool seen = false; !seen;) {
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t n = read(watch, buffer, sizeof buffer);
      if (n <= 0) return;
      auto* e = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(e, left); e = FAN_EVENT_NEXT(e, left)) {
        const std::string name = fs::read_symlink("/proc/self/fd/" + std::to_string(e->fd));
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
          seen = true;
          lock = device.pipeline_mutex.try_lock() ? "free" : "held";
          if (lock == "free") device.pipeline_mutex.unlock();
        }
        const fanotify_response allow{e->fd, FAN_ALLOW};
        if (write(watch, &allow, sizeof allow) != sizeof allow) std::abort();
        close(e->fd);
      }
    }
  });
  build_pipeline(*stream, 1);
  watcher.join();
  close(watch);
  return lock;
}

// The file is hashed and written with pipeline_mutex released: a thread that
// wants a pipeline meanwhile does not wait for the disk.
TEST_F(CacheTest, FileIsWrittenWithThePipelineLockReleased) {
  use_directory(root);
  const std::string seen = in_child([&] {
    fakevk_script("");
    return pipeline_lock_while_writing(root);
  });
  if (seen.rfind("skip: ", 0) == 0) GTEST_SKIP() << seen;
  EXPECT_EQ(seen, "free");
  EXPECT_TRUE(fs::is_regular_file(root / kFileName));
}

}  // namespace
