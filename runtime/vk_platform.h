// File names of the Vulkan implementation per platform; the only place that
// knows them.
#pragma once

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
#else
inline constexpr const char* kOwnCopy = "/libvulkan.so.1";
inline constexpr const char* kCandidates[] = {
    "libvulkan.so.1",
    "libvulkan.so",
};
inline constexpr const char* kNotFound =
    "Vulkan implementation not found (libvulkan.so.1 / libvulkan.so; tried ";
#endif

// Probe executable, relative to the library's directory, in search order.
inline constexpr const char* kProbePaths[] = {
    "/vorn_vulkan_probe",
    "/../MacOS/vorn_vulkan_probe",
};

}  // namespace gx::platform
