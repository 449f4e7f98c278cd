// VkResult names, for the event log and the scenario text.
#pragma once

#include <string>

#include "scenario.h"

namespace fakevk {

// "VK_ERROR_DEVICE_LOST"; "unknown_result" for a value without a name.
const char* result_name(VkResult result);

// A name as above, or a number.
bool parse_result(const std::string& word, VkResult& out);

}  // namespace fakevk
