// The function table and the instance stage of device initialisation.
#include <cstring>
#include <vector>

#include "runtime/vk_internal.h"
#include "runtime/vk_table.h"

namespace gx {

// Holds the Vulkan entry points as global pointers, null until fetched, and brings up the
// instance. kCommandSlots ties each name to the address of its pointer, and fetch_commands fills
// one group through whatever lookup it is given. create_instance loads the loader, fetches the
// Global group, creates the instance and then fetches the Instance group through it. The Device
// group follows in create_logical_device.
#define VG_DEFINE_COMMAND(group, name) PFN_##name name = nullptr;
VG_VK_COMMANDS(VG_DEFINE_COMMAND)
#undef VG_DEFINE_COMMAND

namespace {

struct CommandSlot {
  CommandGroup group;
  const char* name;
  // Address of the global pointer itself, with its type erased so that one table can hold them
  // all.
  PFN_vkVoidFunction* slot;
};

#define VG_COMMAND_SLOT(group, name) \
  {CommandGroup::group, #name, reinterpret_cast<PFN_vkVoidFunction*>(&name)},
const CommandSlot kCommandSlots[] = {VG_VK_COMMANDS(VG_COMMAND_SLOT)};
#undef VG_COMMAND_SLOT

constexpr const char* kPortabilityEnumeration = "VK_KHR_portability_enumeration";
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

}  // namespace

// A null `missing_prefix` makes the group optional: absent commands stay null and the caller must
// test them. Otherwise the first absent one throws, leaving later slots unfetched.
void fetch_commands(CommandGroup group, const Lookup& lookup, const char* missing_prefix) {
  for (const CommandSlot& c : kCommandSlots) {
    if (c.group != group) continue;
    *c.slot = lookup(c.name);
    if (!*c.slot && missing_prefix) throw Error(-40, std::string(missing_prefix) + c.name);
  }
}

void create_instance(Device& d) {
  std::string err;
  if (!load_loader(err)) throw Error(-40, err);

  fetch_commands(CommandGroup::Global,
                 [](const char* name) { return g_gipa(VK_NULL_HANDLE, name); }, nullptr);
  if (!vkCreateInstance) throw Error(-40, "Vulkan loader is unusable");

  uint32_t version = VK_API_VERSION_1_0;
  // Vulkan 1.0 loaders lack this function; `version` then stays 1.0 and the check below reports
  // the real cause.
  if (vkEnumerateInstanceVersion) vkEnumerateInstanceVersion(&version);
  if (version < VK_API_VERSION_1_2) throw Error(-41, "Vulkan 1.2 loader/runtime is required");

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "VornTarsel";
  app.applicationVersion = 0;
  app.pEngineName = "vorn_gpu";
  app.engineVersion = 0;
  app.apiVersion = VK_API_VERSION_1_2;

  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;

  std::vector<const char*> extensions;
  if (vkEnumerateInstanceExtensionProperties) {
    uint32_t count = 0;
    if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) == VK_SUCCESS && count) {
      std::vector<VkExtensionProperties> props(count);
      if (vkEnumerateInstanceExtensionProperties(nullptr, &count, props.data()) == VK_SUCCESS) {
        props.resize(count);
        for (const VkExtensionProperties& p : props) {
          if (std::strcmp(p.extensionName, kPortabilityEnumeration) == 0) {
            extensions.push_back(kPortabilityEnumeration);
            // Flag and extension go together: without both, the loader leaves portability drivers
            // out of the device list.
            info.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
          }
        }
      }
    }
  }
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();

  const char* layers[] = {kValidationLayer};
  if (env_is_one("VORN_VULKAN_VALIDATION")) {
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = layers;
  }

  VkResult r = vkCreateInstance(&info, nullptr, &d.instance);
  // A missing validation layer is not fatal: the second attempt drops it and keeps the extensions
  // and flags.
  if (r == VK_ERROR_LAYER_NOT_PRESENT) {
    info.enabledLayerCount = 0;
    r = vkCreateInstance(&info, nullptr, &d.instance);
  }
  if (r == VK_ERROR_INCOMPATIBLE_DRIVER)
    throw Error(-40, "No Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER)");
  if (r != VK_SUCCESS) throw_vk(r, "vkCreateInstance");

  const VkInstance instance = d.instance;
  // Needs the new instance for its lookups. As d.instance is already set, a throw here still lets
  // destroy_device release it.
  fetch_commands(CommandGroup::Instance,
                 [instance](const char* name) { return g_gipa(instance, name); },
                 "Missing Vulkan instance function ");
}

}  // namespace gx
