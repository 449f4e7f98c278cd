// Filling the function table, one group of commands at a time.
#pragma once

#include <functional>

#include "runtime/vk_runtime.h"

namespace gx {

enum class CommandGroup { Global, Instance, Device };

using Lookup = std::function<PFN_vkVoidFunction(const char*)>;

// Fetches every command of `group` in table order. With a prefix, the first
// missing command throws Error(-40, prefix + name); without one, misses stay null.
void fetch_commands(CommandGroup group, const Lookup& lookup, const char* missing_prefix);

}  // namespace gx
