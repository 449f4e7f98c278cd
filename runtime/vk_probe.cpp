// placeholder: replaced by the driver probe
#include "runtime/vk_internal.h"
namespace gx {
const char* g_self_test_symbol = "vg_self_test";
bool probe_metal(const std::string&, const std::string&, std::string&) { return true; }
}
