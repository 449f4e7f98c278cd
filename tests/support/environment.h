// The library's variables in the process environment, for tests that must not
// see the caller's: every VORN_ variable and the Vulkan loader's choice of
// drivers.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

extern char** environ;

namespace support {

inline bool library_variable(const std::string& name) {
  return name.rfind("VORN_", 0) == 0 || name == "VK_ICD_FILENAMES" || name == "VK_DRIVER_FILES" ||
         name == "VK_ADD_DRIVER_FILES";
}

// Unsets every library variable the environment holds now.
inline void clear_library_environment() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (library_variable(name)) names.push_back(name);
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

// Sets "NAME=value" entries, one a line.
inline void set_environment(const std::string& entries) {
  for (size_t pos = 0; pos < entries.size();) {
    size_t end = entries.find('\n', pos);
    if (end == std::string::npos) end = entries.size();
    const std::string entry = entries.substr(pos, end - pos);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos)
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    pos = end + 1;
  }
}

}  // namespace support
