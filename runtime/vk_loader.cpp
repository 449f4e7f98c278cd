// Finds the Vulkan implementation on disk, opens it at run time and takes its
// one entry point; the library never links against Vulkan.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/vk_internal.h"
#include "runtime/vk_platform.h"

namespace gx {

PFN_vkGetInstanceProcAddr g_gipa = nullptr;

namespace {

// The library's own file, found while the library loads: glibc keeps the name
// given to dlopen, and a relative one names another file once the host has
// changed directory. Falls back to that name when it cannot be resolved.
std::optional<std::string> locate_library() {
  Dl_info self{};
  if (!dladdr(reinterpret_cast<void*>(&load_loader), &self) || !self.dli_fname) return std::nullopt;
  char* absolute = realpath(self.dli_fname, nullptr);
  std::string path = absolute ? absolute : self.dli_fname;
  std::free(absolute);
  return path;
}

const std::optional<std::string> g_library_path = locate_library();

// MoltenVK settings the kernels rely on; a value chosen by the host wins.
void set_moltenvk_defaults() {
  setenv("MVK_CONFIG_FAST_MATH_ENABLED", "0", 0);
  setenv("MVK_CONFIG_LOG_LEVEL", "1", 0);
}

void* open_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

// No existence test first: a candidate that is missing or fails to load is skipped.
void* open_first_candidate() {
  for (const char* candidate : platform::kCandidates)
    if (void* handle = open_library(candidate)) return handle;
  return nullptr;
}

// Why nothing opened when the host has no descriptor left to open a file
// with (the implementation may well be installed); empty when it has.
std::string descriptor_shortage() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return {};
  }
  return errno == EMFILE || errno == ENFILE ? std::strerror(errno) : "";
}

}  // namespace

bool load_loader(std::string& err) {
  if (g_gipa) return true;
  // Before the probe, so that its child runs with the same settings.
  if (platform::kSetsMoltenVkSettings) set_moltenvk_defaults();

  std::string tried;
  void* handle = nullptr;
  if (g_library_path) {
    const std::string& library_path = *g_library_path;
    const size_t slash = library_path.rfind('/');
    const std::string library_dir =
        slash == std::string::npos ? std::string(".") : library_path.substr(0, slash);
    // Nothing of the driver may enter this process before the child has survived it.
    if (!probe_metal(library_path, library_dir, err)) return false;
    tried = library_dir + platform::kOwnCopy;
    handle = open_library(tried.c_str());
  }
  if (!handle) handle = open_first_candidate();
  if (!handle) {
    const std::string shortage = descriptor_shortage();
    err = shortage.empty() ? std::string(platform::kNotFound) + tried + ")"
                           : "Vulkan loader could not be opened: " + shortage;
    return false;
  }
  // The implementation stays loaded for the life of the process, even when unusable.
  g_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(handle, "vkGetInstanceProcAddr"));
  if (!g_gipa) {
    err = "vkGetInstanceProcAddr not exported by the Vulkan loader";
    return false;
  }
  return true;
}

}  // namespace gx
