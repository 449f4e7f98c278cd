// The pipeline cache file: what one process writes, the next hands to the
// driver; a file of another device, driver or library version, or a damaged
// one, is ignored and replaced; a directory that cannot be written, or a
// driver whose cache calls fail, costs the reuse and nothing else; `off`
// keeps no file. Each run is a child process of its own, so that it starts
// as a new process does: no device, the environment not yet read.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fake_fixture.h"
#include "include/vorn_gpu_vulkan.h"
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
  std::string cached;  // the cached= words of the pipeline creations, joined by blanks
  int data_calls = 0;  // vkGetPipelineCacheData calls after the first transform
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

std::string observe(const std::string& scenario) {
  if (fakevk_script(scenario.c_str()) != 0) return "";
  std::vector<double> z(2 * 12 * 10, 0.5);
  Seen r;
  r.code = vg_fft2d(12, 10, 0, z.data());
  r.data_calls = fakevk_calls("vkGetPipelineCacheData");
  // The same transform again: its pipelines are built.
  r.again = vg_fft2d(12, 10, 0, z.data());
  r.data_calls_again = fakevk_calls("vkGetPipelineCacheData");
  const std::string create = fixture::event_line("vkCreatePipelineCache");
  std::ostringstream out;
  out << r.code << "\n" << r.again << "\n" << word(create, "initial_size") << "\n"
      << word(create, "accepted") << "\n";
  for (int i = 0; i < fixture::event_lines("vkCreateComputePipelines"); ++i)
    out << word(fixture::event_line("vkCreateComputePipelines", i), "cached") << " ";
  out << "\n" << r.data_calls << "\n" << r.data_calls_again << "\n" << fakevk_error_count() << "\n"
      << fixture::event_line("error") << "\n";
  return out.str();
}

// Runs observe() in a new child process.
Seen run_process(const std::string& scenario = "") {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::string text = observe(scenario);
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
  Seen r;
  std::istringstream in(text);
  std::string line;
  auto next = [&] { return std::getline(in, line) ? line : std::string(); };
  r.code = std::atoi(next().c_str());
  r.again = std::atoi(next().c_str());
  r.initial_size = next();
  r.accepted = next();
  r.cached = next();
  r.data_calls = std::atoi(next().c_str());
  r.data_calls_again = std::atoi(next().c_str());
  r.errors = std::atoi(next().c_str());
  r.error = next();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.code = -1000;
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
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root);
  }
  void use_directory(const fs::path& dir) { setenv("VORN_GPU_PIPELINE_CACHE", dir.c_str(), 1); }
  fs::path root;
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
  EXPECT_EQ(second.data_calls, 1) << "the size alone: nothing new";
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
  const Seen misfit = run_process(m.later_scenario);
  EXPECT_EQ(misfit.code, 0);
  EXPECT_EQ(misfit.again, 0);
  EXPECT_EQ(misfit.initial_size, "0") << "handed to the driver";
  EXPECT_EQ(misfit.cached, "0 0 ");
  EXPECT_EQ(misfit.errors, 0) << misfit.error;
  expect_warm_run(run_process(m.later_scenario), file);
}

INSTANTIATE_TEST_SUITE_P(Cases, MisfitFile, testing::ValuesIn(kMisfits),
                         [](const auto& info) { return std::string(info.param.name); });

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

}  // namespace
