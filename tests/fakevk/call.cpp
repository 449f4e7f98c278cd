// Lock, call counting, fault lookup and event lines of one command call.
#include "call.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace fakevk {

namespace {

// A value as one word of the log: quoted when empty or holding blanks.
std::string word(const std::string& value) {
  if (!value.empty() && value.find_first_of(" \t\n") == std::string::npos) return value;
  return "\"" + value + "\"";
}

}  // namespace

// The longest text is 0x, 16 digits and the terminator, 19 characters, so the array never cuts a
// value short.
std::string hex_text(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

// An empty list gives a dash, so the key in the event line still has a visible value.
std::string join(const std::vector<std::string>& items, const char* separator) {
  if (items.empty()) return "-";
  std::string out = items[0];
  for (size_t i = 1; i < items.size(); ++i) out += separator + items[i];
  return out;
}

// A null array gives "-" whatever count says, and a null entry inside it is shown as (null).
std::string names(uint32_t count, const char* const* items) {
  std::vector<std::string> list;
  for (uint32_t i = 0; items && i < count; ++i) list.emplace_back(items[i] ? items[i] : "(null)");
  return join(list);
}

std::string version_text(uint32_t version) {
  return std::to_string(VK_API_VERSION_MAJOR(version)) + "." +
         std::to_string(VK_API_VERSION_MINOR(version)) + "." +
         std::to_string(VK_API_VERSION_PATCH(version));
}

// The lock taken here is held until the destructor ends, so a command must not start a second Call
// or use a locked control function meanwhile. Counting starts at 1 and occurrence 0 matches each
// call. When several faults match, the last in the list wins.
Call::Call(const char* command) : s(state()), lock_(s.mutex), command_(command), line_(command) {
  ensure_loaded(s);
  const int n = ++s.calls[command];
  for (const Fault& f : s.scenario.faults)
    if (f.command == command && (f.occurrence == 0 || f.occurrence == n)) fault_ = f.result;
  scripted_ = fault_ != VK_SUCCESS;
}

// Writing here covers commands that return early, and puts errors below their event line even
// though they were found before it was complete.
Call::~Call() {
  s.log += line_ + "\n";
  for (const std::string& e : errors_) s.log += e + "\n";
}

Call& Call::text(const char* key, const std::string& value) {
  line_ += std::string(" ") + key + "=" + word(value);
  return *this;
}

Call& Call::str(const char* key, const char* value) { return text(key, value ? value : "(null)"); }

Call& Call::num(const char* key, uint64_t value) { return text(key, std::to_string(value)); }

Call& Call::hex(const char* key, uint64_t value) { return text(key, hex_text(value)); }

void Call::error(const char* what, const std::string& detail) {
  errors_.push_back(std::string("error in=") + command_ + " what=" + what +
                    (detail.empty() ? "" : " " + detail));
  ++s.errors;
}

// A scripted fault takes precedence over the lost state of the device.
bool Call::faulted() {
  if (fault_ == VK_SUCCESS && device() && device()->lost) fault_ = VK_ERROR_DEVICE_LOST;
  return fault_ != VK_SUCCESS;
}

// The fault is tagged only when it is what the command really returns. A scripted device loss also
// marks the device, so later calls naming it fail through faulted().
VkResult Call::finish(VkResult result) {
  text("result", result_name(result));
  if (fault_ == VK_SUCCESS || result != fault_) return result;
  text(scripted_ ? "injected" : "lost", "1");
  if (scripted_ && result == VK_ERROR_DEVICE_LOST && device()) {
    // A lost device runs nothing more: its pending work counts as ended.
    device()->lost = true;
    device()->in_flight.clear();
  }
  return result;
}

void Call::require_idle(Handle h) {
  if (h && s.in_flight(device_, h)) error("in_use", "handle=" + hex_text(h));
}

// The key text decides, so callers must spell these three keys exactly. The first handle that
// resolves wins. A dead queue or command buffer leaves device_ at 0, and device() then gives null.
void Call::note_device(const char* key, Handle h) {
  if (device_ || !h) return;
  if (std::strcmp(key, "device") == 0) {
    device_ = h;
  } else if (std::strcmp(key, "queue") == 0) {
    if (auto q = s.queues.find(h); q != s.queues.end()) device_ = q->second.device;
  } else if (std::strcmp(key, "cmd") == 0) {
    if (auto cb = s.command_buffers.live.find(h); cb != s.command_buffers.live.end())
      device_ = cb->second.parent;
  }
}

Device* Call::device() {
  auto d = s.devices.live.find(device_);
  return d == s.devices.live.end() ? nullptr : &d->second;
}

void Call::unknown_handle(const char* kind, Handle h) {
  error(s.destroyed.count(h) ? "destroyed_handle" : "unknown_handle",
        std::string("kind=") + kind + " handle=" + hex_text(h));
}

void Call::wrong_parent(const char* kind, Handle h) {
  error("wrong_parent", std::string("kind=") + kind + " handle=" + hex_text(h));
}

}  // namespace fakevk
