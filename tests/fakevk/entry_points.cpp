// Command lookup: vkGetInstanceProcAddr (the one exported entry point) and
// vkGetDeviceProcAddr, honouring the scenario's missing commands.
#include <cstring>

#include "call.h"
#include "commands.h"

namespace fakevk {

namespace {

// Builds one table from FAKEVK_COMMANDS and answers both lookups from it. A row holds a command's
// name, group, function and whether it returns a VkResult, which ReturnsResult reads off the PFN
// type. The two lookup commands check their handle, then give lookup a rule on the group; lookup
// also refuses the scenario's missing commands and logs found.
template <class F>
struct ReturnsResult : std::false_type {};
// Matches PFN_vkCreateFence, but not PFN_vkCmdDispatch, which returns void.
template <class... A>
struct ReturnsResult<VkResult (*)(A...)> : std::true_type {};

#define FAKEVK_ENTRY(group, name)                                            \
  {#name, Group::group, reinterpret_cast<PFN_vkVoidFunction>(&fakevk::name), \
   ReturnsResult<PFN_##name>::value},
const CommandInfo kCommands[] = {FAKEVK_COMMANDS(FAKEVK_ENTRY)};
#undef FAKEVK_ENTRY

// The command if it exists in this scenario and the lookup may return it.
PFN_vkVoidFunction lookup(Call& c, const char* name, bool allowed(const CommandInfo&)) {
  const CommandInfo* info = name ? find_command(name) : nullptr;
  const bool found = info && allowed(*info) && !c.s.scenario.missing.count(name);
  c.num("found", found);
  return found ? info->function : nullptr;
}

}  // namespace

const CommandInfo* find_command(const char* name) {
  for (const CommandInfo& c : kCommands)
    if (std::strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

PFN_vkVoidFunction vkGetInstanceProcAddr(VkInstance instance, const char* name) {
  Call c("vkGetInstanceProcAddr");
  c.handle("instance", instance).str("name", name);
  if (!instance)
    return lookup(c, name, [](const CommandInfo& i) { return i.group == Group::Global; });
  // The comma logs found=0 before null is returned, so a refused handle still leaves a complete
  // line.
  if (!c.find(c.s.instances, id(instance))) return c.num("found", 0), nullptr;
  return lookup(c, name, [](const CommandInfo& i) {
    // Global commands need a null instance, except vkGetInstanceProcAddr itself.
    return i.group != Group::Global || std::strcmp(i.name, "vkGetInstanceProcAddr") == 0;
  });
}

PFN_vkVoidFunction vkGetDeviceProcAddr(VkDevice device, const char* name) {
  Call c("vkGetDeviceProcAddr");
  c.handle("device", device).str("name", name);
  if (!c.find(c.s.devices, id(device))) return c.num("found", 0), nullptr;
  return lookup(c, name, [](const CommandInfo& i) { return i.group == Group::Device; });
}

}  // namespace fakevk

// The namespaced function has C++ linkage; this wrapper gives it the plain symbol that dlsym looks
// for.
extern "C" FAKEVK_API PFN_vkVoidFunction vkGetInstanceProcAddr(VkInstance instance,
                                                               const char* name) {
  return fakevk::vkGetInstanceProcAddr(instance, name);
}
