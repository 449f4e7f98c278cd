// Scratch directories with stand-in probes and Vulkan implementations, and a
// private copy of the built library opened with dlopen.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace harness {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorn_probe_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Copies file to dest (creating its directory, replacing an old file) with the given mode.
inline void install(const std::string& file, const std::string& dest,
                    fs::perms mode = fs::perms::owner_all) {
  fs::create_directories(fs::path(dest).parent_path());
  fs::remove(dest);
  fs::copy_file(file, dest);
  fs::permissions(dest, mode);
}

// Lines of a text file; none when it does not exist.
inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stand-in program or library built beside these tests, by name.
inline std::string stand_in(const std::string& name) { return std::string(PROBE_STAND_INS) + "/" + name; }

// A library directory <tmp>/lib for probe_metal, with stand-in probes placed on
// request; the "record" stand-in appends one line per run to record.
struct ProbeDir {
  TempDir tmp;
  std::string lib_dir = tmp / "lib";
  std::string library = lib_dir + "/libfoo.so";
  std::string record = tmp / "record.txt";

  ProbeDir() {
    fs::create_directories(lib_dir);
    setenv("VORN_TEST_PROBE_RECORD", record.c_str(), 1);
  }
  // mode: "crash", "hang", "fail" or "record"; where: relative to lib_dir.
  void place(const char* mode, const char* where = "vorn_vulkan_probe",
             fs::perms perms = fs::perms::owner_all) const {
    install(stand_in(std::string("probe_stand_in_") + mode), lib_dir + "/" + where, perms);
  }
  std::vector<std::string> runs() const { return read_lines(record); }
};

// True when every child of this process has been reaped.
inline bool no_child_left() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Whether the process has ended: gone, or a zombie that nobody has reaped yet.
inline bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t name_end = line.rfind(')');
  return name_end != std::string::npos && line.size() > name_end + 2 &&
         (line[name_end + 2] == 'Z' || line[name_end + 2] == 'X');
}

// How many file descriptors this process has open.
inline size_t open_fds() {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Every descriptor this process may still open but `spare`, taken under a
// lowered RLIMIT_NOFILE until released (at the latest when destroyed), the
// limit then restored: a host at its limit.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, open_fds() + 64);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    for (; spare > 0 && !fds_.empty(); --spare) {
      close(fds_.back());
      fds_.pop_back();
    }
  }
  ~DescriptorsTaken() { release(); }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

  void release() {
    for (const int fd : fds_) close(fd);
    fds_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// The process environment as it is now: the array itself and every entry's bytes.
struct Environment {
  char** array;
  std::vector<std::string> entries;
  bool operator==(const Environment& o) const { return array == o.array && entries == o.entries; }
};

inline Environment environment() {
  Environment env{environ, {}};
  for (char** e = environ; e && *e; ++e) env.entries.push_back(*e);
  return env;
}

inline std::ostream& operator<<(std::ostream& os, const Environment& env) {
  for (const std::string& e : env.entries) os << "\n  " << e;
  return os;
}

// How a program ended: its exit status, or minus the signal that killed it,
// with everything it wrote.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs program with the argument vector argv (argv[0] included) and this
// process's environment, and waits for it.
inline RunResult run(const std::string& program, const std::vector<std::string>& argv) {
  TempDir tmp;
  const std::string out = tmp / "stdout", err = tmp / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), read_file(out),
          read_file(err)};
}

struct LastError {
  int code;
  std::string text;
  bool operator==(const LastError& o) const { return code == o.code && text == o.text; }
};

inline std::ostream& operator<<(std::ostream& os, const LastError& e) {
  return os << e.code << ": \"" << e.text << "\"";
}

// The built library copied into dir as libvorn_gpu_vulkan.so and opened from
// there (by the name open_as when given), so that it looks for its probe and
// Vulkan copy in dir.
class LibraryCopy {
 public:
  explicit LibraryCopy(const std::string& dir, const std::string& open_as = "")
      : path_(dir + "/libvorn_gpu_vulkan.so") {
    install(VORN_LIBRARY_FILE, path_);
    handle_ = dlopen((open_as.empty() ? path_ : open_as).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  }
  // Left loaded: the library keeps its device and verdict for the process.
  LibraryCopy(const LibraryCopy&) = delete;
  LibraryCopy& operator=(const LibraryCopy&) = delete;

  const std::string& path() const { return path_; }

  template <class Fn>
  Fn* symbol(const char* name) const {
    void* s = dlsym(handle_, name);
    if (!s) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<Fn*>(s);
  }

  int get_precision() const { return symbol<int()>("vg_get_precision")(); }
  int self_test(char* name, int size, double* memory_gb) const {
    return symbol<int(char*, int, double*)>("vg_self_test")(name, size, memory_gb);
  }

  LastError last_error() const {
    char buf[512] = {};
    const int code = symbol<int(char*, int)>("vg_last_error")(buf, sizeof buf);
    return {code, buf};
  }

 private:
  std::string path_;
  void* handle_ = nullptr;
};

}  // namespace harness
