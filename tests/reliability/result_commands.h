// The library's Vulkan commands that return a VkResult: the calls that can fail.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "runtime/vk_commands.h"
#include "runtime/vk_runtime.h"

namespace sweep {

template <class F>
struct ReturnsResult : std::false_type {};
template <class... A>
struct ReturnsResult<VkResult (*)(A...)> : std::true_type {};

inline const std::vector<std::string>& result_commands() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
#define SWEEP_RESULT_COMMAND(group, name) \
  if (ReturnsResult<PFN_##name>::value) out.push_back(#name);
    VG_VK_COMMANDS(SWEEP_RESULT_COMMAND)
#undef SWEEP_RESULT_COMMAND
    return out;
  }();
  return names;
}

}  // namespace sweep
