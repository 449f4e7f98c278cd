// Helpers for tests that run the runtime against the stand-in Vulkan.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "fakevk/fakevk.h"
#include "runtime/vk_runtime.h"

namespace fixture {

inline void script(const std::string& text) { ASSERT_EQ(fakevk_script(text.c_str()), 0) << text; }

struct Failure {
  bool thrown = false;
  int code = 0;
  std::string message;
};

// Runs f and reports the gx::Error it throws, if any.
inline Failure failure_of(const std::function<void()>& f) {
  Failure out;
  try {
    f();
  } catch (const gx::Error& e) {
    out.thrown = true;
    out.code = e.code;
    out.message = e.what();
  }
  return out;
}

// Number of log lines that start with `command `.
inline int event_lines(const std::string& command) {
  const std::string log = fakevk_events();
  int n = 0;
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    if (log.compare(pos, command.size() + 1, command + " ") == 0) ++n;
    pos = end + 1;
  }
  return n;
}

// The first log line that starts with `command `, or "".
inline std::string event_line(const std::string& command, int which = 0) {
  const std::string log = fakevk_events();
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    if (log.compare(pos, command.size() + 1, command + " ") == 0 && which-- == 0)
      return log.substr(pos, end - pos);
    pos = end + 1;
  }
  return "";
}

}  // namespace fixture
