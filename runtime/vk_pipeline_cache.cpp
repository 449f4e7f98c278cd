// The driver's pipeline cache, kept in a file between processes. The file is
// the driver's data behind a header of our own that names the device, driver
// and library it belongs to and a hash of the data; a file that fails any
// check is ignored (and replaced at the next write), never an error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "runtime/vk_internal.h"

#ifndef VORN_GPU_VERSION
#error "VORN_GPU_VERSION must name the library's version"
#endif

namespace gx {

namespace {

constexpr char kMagic[8] = {'V', 'O', 'R', 'N', 'P', 'L', 'C', '1'};
// Larger data is neither read nor written, and a cache that grows beyond it
// starts again empty: a service that sees ever new shapes stays bounded.
constexpr size_t kMaxCacheBytes = size_t(64) << 20;
// A write waits at least this many times its own last duration after it.
constexpr int64_t kWriteSpacing = 10;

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

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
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

std::vector<unsigned char> read_file(const std::string& path) {
  std::vector<unsigned char> out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st{};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= kMaxCacheBytes + sizeof(FileHeader)) {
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

// A cache of the driver's own, made with initial data or empty; null when the
// driver makes none, which only costs the reuse. A lost device is a loss.
VkPipelineCache create_cache(VkDevice device, const std::vector<unsigned char>& data) {
  VkPipelineCacheCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
  info.initialDataSize = data.size();
  info.pInitialData = data.empty() ? nullptr : data.data();
  VkPipelineCache cache = VK_NULL_HANDLE;
  const VkResult r = vkCreatePipelineCache(device, &info, nullptr, &cache);
  if (r == VK_ERROR_DEVICE_LOST) throw_vk(r, "vkCreatePipelineCache");
  return r == VK_SUCCESS ? cache : VK_NULL_HANDLE;
}

// The driver's data, or its size alone without out; false when it gives
// neither (a lost device is a loss but at teardown).
bool cache_data(Device& d, size_t& bytes, void* out, bool teardown) {
  const VkResult r = vkGetPipelineCacheData(d.device, d.pipeline_cache.handle, &bytes, out);
  if (r == VK_ERROR_DEVICE_LOST && !teardown) throw_vk(r, "vkGetPipelineCacheData");
  return r == VK_SUCCESS;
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
  static const std::string dir = [] {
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
  }();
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
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !make_directories(path.substr(0, slash)))
    return false;
  // A name of its own per writer, renamed over the file in one step: readers
  // see the old file or the new one, never a part.
  const std::string temporary =
      path + "." + std::to_string(getpid()) + "." + std::to_string(now_ns()) + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const FileHeader h = header_for(p, data);
  bool ok = write_all(fd, &h, sizeof h) && write_all(fd, data.data(), data.size());
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

void open_pipeline_cache(Device& d, const VkPhysicalDeviceProperties& properties) {
  PipelineCache& c = d.pipeline_cache;
  c.device = properties;
  const std::string& dir = pipeline_cache_directory();
  if (!dir.empty()) c.file = pipeline_cache_path(dir, properties);
  const std::vector<unsigned char> data =
      c.file.empty() ? std::vector<unsigned char>() : read_pipeline_cache(c.file, properties);
  c.handle = create_cache(d.device, data);
  if (c.handle) {
    c.stored_bytes = data.size();
  } else if (!data.empty()) {
    // Data the driver still refuses is written over at the next chance.
    c.handle = create_cache(d.device, {});
  }
}

void store_pipeline_cache(Device& d, bool teardown) {
  PipelineCache& c = d.pipeline_cache;
  const int64_t start = now_ns();
  if (!c.handle || !c.grown || (!teardown && start < c.next_write_ns)) return;
  c.grown = false;
  size_t bytes = 0;
  if (!cache_data(d, bytes, nullptr, teardown)) return;
  if (bytes > kMaxCacheBytes) {
    std::unique_lock<std::shared_mutex> replacing(d.pipeline_cache_use);
    vkDestroyPipelineCache(d.device, c.handle, nullptr);
    c.handle = VK_NULL_HANDLE;
    c.handle = create_cache(d.device, {});
    c.stored_bytes = 0;
    return;
  }
  // Drivers add to their data as pipelines join; the same size is the same data.
  if (c.file.empty() || bytes == c.stored_bytes) return;
  std::vector<unsigned char> data(bytes);
  if (!cache_data(d, bytes, data.data(), teardown)) return;
  data.resize(bytes);
  if (driver_data_fits(c.device, data) && write_pipeline_cache(c.file, c.device, data))
    c.stored_bytes = bytes;
  c.next_write_ns = now_ns() + kWriteSpacing * (now_ns() - start);
}

void close_pipeline_cache(Device& d) {
  store_pipeline_cache(d, true);
  if (d.pipeline_cache.handle) vkDestroyPipelineCache(d.device, d.pipeline_cache.handle, nullptr);
  d.pipeline_cache.handle = VK_NULL_HANDLE;
}

}  // namespace gx
