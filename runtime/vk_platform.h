// What differs between platforms: the file names of the Vulkan implementation,
// whether MoltenVK's settings are put in the environment, and how a pipe is
// opened so that no child inherits it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace gx::platform {

#ifdef __APPLE__
inline constexpr const char* kOwnCopy = "/libMoltenVK.dylib";
inline constexpr const char* kCandidates[] = {
    "libvulkan.1.dylib",
    "libvulkan.dylib",
    "libMoltenVK.dylib",
    "/usr/local/lib/libvulkan.1.dylib",
    "/opt/homebrew/lib/libvulkan.1.dylib",
    "/opt/homebrew/lib/libMoltenVK.dylib",
};
inline constexpr const char* kNotFound =
    "Vulkan implementation not found (libMoltenVK.dylib / libvulkan.1.dylib; tried ";
// MoltenVK reads its settings from the process environment only.
inline constexpr bool kSetsMoltenVkSettings = true;

// No pipe2 here: the descriptors are marked right after creation.
inline int open_pipe(int fds[2]) {
  if (pipe(fds) != 0) return -1;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}
#else
inline constexpr const char* kOwnCopy = "/libvulkan.so.1";
inline constexpr const char* kCandidates[] = {
    "libvulkan.so.1",
    "libvulkan.so",
};
inline constexpr const char* kNotFound =
    "Vulkan implementation not found (libvulkan.so.1 / libvulkan.so; tried ";
// No MoltenVK: the host's environment is left exactly as it is.
inline constexpr bool kSetsMoltenVkSettings = false;

// Close-on-exec from the start, so that no process the host starts meanwhile inherits it.
inline int open_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }
#endif

// Probe executable, relative to the library's directory, in search order.
inline constexpr const char* kProbePaths[] = {
    "/vorn_vulkan_probe",
    "/../MacOS/vorn_vulkan_probe",
};

}  // namespace gx::platform
