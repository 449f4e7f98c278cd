// One call of a command: holds the state lock, counts the call, knows its
// scripted fault and writes the call's event line (and its errors) at the end.
#pragma once

#include <string>
#include <vector>

#include "results.h"
#include "state.h"

namespace fakevk {

class Call {
 public:
  explicit Call(const char* command);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  State& s;

  // key=value words of the event line.
  Call& text(const char* key, const std::string& value);
  Call& str(const char* key, const char* value);  // "(null)" for null
  Call& num(const char* key, uint64_t value);
  Call& hex(const char* key, uint64_t value);
  // Logs a handle; the first device, queue or command buffer named also tells
  // which device the call works on.
  template <class H>
  Call& handle(const char* key, H h) {
    note_device(key, id(h));
    return hex(key, id(h));
  }

  // Records a use error: "error in=<command> what=<what> <detail>".
  void error(const char* what, const std::string& detail = "");

  // Whether this call fails by script, or because its device was lost; the
  // device must have been named (handle()) before asking.
  bool faulted();
  VkResult fault() { return finish(fault_); }

  // Records in_use when h belongs to work of this call's device that may
  // still be running.
  void require_idle(Handle h);

  // Appends result=<name> (and injected=1 for the fault) and returns result.
  VkResult finish(VkResult result);

  // Looks a handle up in a table; a null, unknown or destroyed handle, or one
  // of another parent (when parent is not 0), is an error and gives null.
  template <class T>
  T* find(Objects<T>& table, Handle h, Handle parent = 0) {
    auto it = table.live.find(h);
    if (it == table.live.end()) {
      unknown_handle(table.kind, h);
      return nullptr;
    }
    if (parent && it->second.parent != parent) {
      wrong_parent(table.kind, h);
      return nullptr;
    }
    return &it->second;
  }

  // Records unknown_handle, or destroyed_handle for a handle that once lived.
  void unknown_handle(const char* kind, Handle h);

  // Removes an object; a null handle is ignored as by a real driver.
  template <class T>
  void destroy(Objects<T>& table, Handle h, Handle parent) {
    if (!h || !find(table, h, parent)) return;
    table.live.erase(h);
    s.destroyed.insert(h);
  }

 private:
  void wrong_parent(const char* kind, Handle h);
  void note_device(const char* key, Handle h);
  Device* device();

  std::unique_lock<std::mutex> lock_;
  const char* command_;
  std::string line_;
  std::vector<std::string> errors_;
  VkResult fault_ = VK_SUCCESS;
  bool scripted_ = false;  // fault_ comes from the scenario, not from a lost device
  Handle device_ = 0;
};

// "0x1f"; "a,b,c" ("-" when empty).
std::string hex_text(uint64_t value);
std::string join(const std::vector<std::string>& items, const char* separator = ",");
std::string names(uint32_t count, const char* const* items);
std::string version_text(uint32_t version);

}  // namespace fakevk
