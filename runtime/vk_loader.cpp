// placeholder: replaced by the loader discovery
#include "runtime/vk_internal.h"
namespace gx {
PFN_vkGetInstanceProcAddr g_gipa = nullptr;
bool load_loader(std::string& err) { err = "Vulkan implementation not found"; return false; }
}
