// Names of VkResult values, both ways, for the event log and scenario text.
#include "results.h"

#include <cstdlib>

namespace fakevk {

namespace {

// Translates VkResult values to names and back through one table, kResults, which both functions
// scan from the top. Numbers are accepted as well as names when parsing, so text can give a code
// that has no row.
struct ResultName {
  VkResult value;
  const char* name;
};

// The # operator spells the name from the same token as the value, so the two cannot drift apart.
#define FAKEVK_RESULT(r) \
  { r, #r }
const ResultName kResults[] = {
    FAKEVK_RESULT(VK_SUCCESS),
    FAKEVK_RESULT(VK_NOT_READY),
    FAKEVK_RESULT(VK_TIMEOUT),
    FAKEVK_RESULT(VK_EVENT_SET),
    FAKEVK_RESULT(VK_EVENT_RESET),
    FAKEVK_RESULT(VK_INCOMPLETE),
    FAKEVK_RESULT(VK_ERROR_OUT_OF_HOST_MEMORY),
    FAKEVK_RESULT(VK_ERROR_OUT_OF_DEVICE_MEMORY),
    FAKEVK_RESULT(VK_ERROR_INITIALIZATION_FAILED),
    FAKEVK_RESULT(VK_ERROR_DEVICE_LOST),
    FAKEVK_RESULT(VK_ERROR_MEMORY_MAP_FAILED),
    FAKEVK_RESULT(VK_ERROR_LAYER_NOT_PRESENT),
    FAKEVK_RESULT(VK_ERROR_EXTENSION_NOT_PRESENT),
    FAKEVK_RESULT(VK_ERROR_FEATURE_NOT_PRESENT),
    FAKEVK_RESULT(VK_ERROR_INCOMPATIBLE_DRIVER),
    FAKEVK_RESULT(VK_ERROR_TOO_MANY_OBJECTS),
    FAKEVK_RESULT(VK_ERROR_FORMAT_NOT_SUPPORTED),
    FAKEVK_RESULT(VK_ERROR_FRAGMENTED_POOL),
    FAKEVK_RESULT(VK_ERROR_UNKNOWN),
    FAKEVK_RESULT(VK_ERROR_OUT_OF_POOL_MEMORY),
    FAKEVK_RESULT(VK_ERROR_INVALID_EXTERNAL_HANDLE),
    FAKEVK_RESULT(VK_ERROR_FRAGMENTATION),
    FAKEVK_RESULT(VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS),
    FAKEVK_RESULT(VK_PIPELINE_COMPILE_REQUIRED),
    FAKEVK_RESULT(VK_ERROR_VALIDATION_FAILED_EXT),
};
#undef FAKEVK_RESULT

}  // namespace

const char* result_name(VkResult result) {
  for (const ResultName& r : kResults)
    if (r.value == result) return r.name;
  // This text has no row and is not a number, so parse_result does not accept it back.
  return "unknown_result";
}

bool parse_result(const std::string& word, VkResult& out) {
  for (const ResultName& r : kResults)
    if (word == r.name) return out = r.value, true;
  // Base 0 takes decimal, 0x hex and leading-0 octal, with a sign: "-4" gives
  // VK_ERROR_DEVICE_LOST.
  char* end = nullptr;
  const long value = std::strtol(word.c_str(), &end, 0);
  // A nonzero *end means trailing characters, as in "12x". An empty word leaves end on the
  // terminator, so it needs its own test. The output is written only on success.
  if (word.empty() || *end) return false;
  out = static_cast<VkResult>(value);
  return true;
}

}  // namespace fakevk
