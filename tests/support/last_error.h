// The calling thread's last library error, for assertions and their messages.
#pragma once

#include <cstring>
#include <string>

#include "vorn_gpu_vulkan.h"

namespace ref {

struct LastError {
  int code;
  std::string text;
};

inline LastError last_error() {
  char buf[512];
  std::memset(buf, '#', sizeof buf);
  const int code = vg_last_error(buf, sizeof buf);
  return {code, buf};
}

// "code: text", to append to a failed assertion.
inline std::string last_error_text() {
  const LastError e = last_error();
  return std::to_string(e.code) + ": " + e.text;
}

}  // namespace ref
