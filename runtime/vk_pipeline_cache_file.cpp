// The pipeline cache file on disk: where it lives, the header of our own that
// names the device, driver and library the driver's data belongs to, and how
// it is read and replaced. A file that fails any check is ignored (and
// replaced at the next write), never an error; nothing found in the file's
// place may block, kill or mislead the process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/vk_internal.h"

#ifndef VORN_GPU_VERSION
#error "VORN_GPU_VERSION must name the library's version"
#endif

namespace gx {

namespace {

constexpr char kMagic[8] = {'V', 'O', 'R', 'N', 'P', 'L', 'C', '1'};
// A temporary file older than this was left by a writer that did not finish.
constexpr time_t kStaleTemporarySeconds = 60;

struct FileHeader {
  char magic[8];
  uint32_t header_bytes;
  uint32_t vendor;
  uint32_t device;
  uint32_t driver;
  uint8_t uuid[VK_UUID_SIZE];
  char library[16];
  uint64_t data_bytes;
  uint64_t data_hash;
};
static_assert(sizeof(FileHeader) == 72, "the file header has no padding");

FileHeader header_for(const VkPhysicalDeviceProperties& p, const std::vector<unsigned char>& data) {
  FileHeader h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.header_bytes = sizeof h;
  h.vendor = p.vendorID;
  h.device = p.deviceID;
  h.driver = p.driverVersion;
  std::memcpy(h.uuid, p.pipelineCacheUUID, VK_UUID_SIZE);
  std::snprintf(h.library, sizeof h.library, "%s", VORN_GPU_VERSION);
  h.data_bytes = data.size();
  h.data_hash = cache_hash(data.data(), data.size());
  return h;
}

// A relative directory names a place only together with the working
// directory, which the host may change at any time: it is fixed at once.
std::string absolute(const std::string& dir) {
  if (dir.empty() || dir[0] == '/') return dir;
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return std::string();
  std::string out = std::string(cwd) + "/" + dir;
  std::free(cwd);
  return out;
}

// Creates dir and its missing parents, owner only.
bool make_directories(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at < dir.size() && dir[at] != '/') continue;
    if (mkdir(dir.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, const void* data, size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = write(fd, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

// Whether a file of this size may be written: beyond RLIMIT_FSIZE the kernel
// raises SIGXFSZ, which kills a process that does not catch it.
bool within_file_size_limit(uint64_t bytes) {
  rlimit limit{};
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         bytes <= static_cast<uint64_t>(limit.rlim_cur);
}

// The end of the digits at p; null when none are there.
const char* after_digits(const char* p) {
  const char* end = p;
  while (*end >= '0' && *end <= '9') ++end;
  return end == p ? nullptr : end;
}

// Whether name is a writer's temporary file of a cache file,
// "pipelines-<...>.vkcache.<pid>.<stamp>.tmp"; the writer's pid in writer
// (0 when it is no pid).
bool names_a_temporary(const char* name, pid_t& writer) {
  const char* at = std::strstr(name, ".vkcache.");
  if (std::strncmp(name, "pipelines-", 10) != 0 || !at) return false;
  const char* pid = at + 9;
  const char* dot = after_digits(pid);
  if (!dot || *dot != '.') return false;
  const char* end = after_digits(dot + 1);
  if (!end || std::strcmp(end, ".tmp") != 0) return false;
  const long long value = std::strtoll(pid, nullptr, 10);
  writer = value > 0 && value <= INT_MAX ? static_cast<pid_t>(value) : 0;
  return true;
}

// Removes the temporary files that writers killed before their rename left in
// dir: those of a process that no longer exists, and those untouched for a
// minute (a writer that is still alive keeps its file fresh).
void remove_stale_temporaries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  const time_t now = std::time(nullptr);
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    pid_t writer = 0;
    if (!names_a_temporary(e->d_name, writer)) continue;
    struct stat st{};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    const bool writer_gone = writer > 0 && kill(writer, 0) != 0 && errno == ESRCH;
    if (writer_gone || st.st_mtime + kStaleTemporarySeconds < now) unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

std::vector<unsigned char> read_file(const std::string& path) {
  std::vector<unsigned char> out;
  // Neither waiting nor following: a FIFO, a device or a link in the file's
  // place is no cache file, and opening one must not block or take a terminal.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return out;
  struct stat st{};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= kMaxPipelineCacheBytes + sizeof(FileHeader)) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  close(fd);
  return out;
}

}  // namespace

uint64_t cache_hash(const void* data, size_t bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < bytes; ++i) {
    h ^= static_cast<const unsigned char*>(data)[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

const std::string& pipeline_cache_directory() {
  static const std::string dir = absolute([] {
    const char* own = std::getenv("VORN_GPU_PIPELINE_CACHE");
    if (own && *own)
      return std::strcmp(own, "off") == 0 || std::strcmp(own, "OFF") == 0 ? std::string()
                                                                           : std::string(own);
    // A relative XDG_CACHE_HOME is invalid and ignored, as the XDG rules say.
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/vorn_gpu";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.cache/vorn_gpu";
    return std::string();
  }());
  return dir;
}

std::string pipeline_cache_path(const std::string& dir, const VkPhysicalDeviceProperties& p) {
  char name[64];
  std::snprintf(name, sizeof name, "/pipelines-%04x-%04x.vkcache", p.vendorID, p.deviceID);
  return dir + name;
}

bool driver_data_fits(const VkPhysicalDeviceProperties& p, const std::vector<unsigned char>& data) {
  VkPipelineCacheHeaderVersionOne h{};
  if (data.size() < sizeof h) return false;
  std::memcpy(&h, data.data(), sizeof h);
  return h.headerSize >= sizeof h && h.headerSize <= data.size() &&
         h.headerVersion == VK_PIPELINE_CACHE_HEADER_VERSION_ONE && h.vendorID == p.vendorID &&
         h.deviceID == p.deviceID &&
         std::memcmp(h.pipelineCacheUUID, p.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

std::vector<unsigned char> read_pipeline_cache(const std::string& path,
                                               const VkPhysicalDeviceProperties& p) {
  std::vector<unsigned char> file = read_file(path);
  FileHeader got{};
  if (file.size() < sizeof got) return {};
  std::memcpy(&got, file.data(), sizeof got);
  std::vector<unsigned char> data(file.begin() + sizeof got, file.end());
  const FileHeader want = header_for(p, data);
  if (std::memcmp(&got, &want, sizeof got) != 0 || !driver_data_fits(p, data)) return {};
  return data;
}

bool write_pipeline_cache(const std::string& path, const VkPhysicalDeviceProperties& p,
                          const std::vector<unsigned char>& data) {
  const FileHeader h = header_for(p, data);
  if (!within_file_size_limit(sizeof h + data.size())) return false;
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  if (!make_directories(dir)) return false;
  remove_stale_temporaries(dir);
  // A name of its own per writer, renamed over the file in one step: readers
  // see the old file or the new one, never a part.
  const std::string temporary =
      path + "." + std::to_string(getpid()) + "." + std::to_string(steady_now_ns()) + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, &h, sizeof h) && write_all(fd, data.data(), data.size());
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

}  // namespace gx
