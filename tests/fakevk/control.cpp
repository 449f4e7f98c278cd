// The C control interface of fakevk for tests.
#include <algorithm>
#include <cstdio>

#include "call.h"
#include "commands.h"

namespace {

using fakevk::State;

// Runs f on the state under its lock, the scenario loaded.
template <class F>
auto locked(F f) {
  // The mutex isn't recursive, so f must not call another control function or make a Call. The
  // result is returned by value, which means that text is copied while the lock is still held.
  State& s = fakevk::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  fakevk::ensure_loaded(s);
  return f(s);
}

// The size of one of the state's lists of executed commands, and one entry
// (-1 when i is out of range).
template <class T>
int count_of(std::vector<T> State::*list) {
  return locked([&](State& s) { return static_cast<int>((s.*list).size()); });
}

// Gives 0 after copying the entry; when i is out of range, out is left untouched.
template <class T>
int get_from(std::vector<T> State::*list, int i, T* out) {
  return locked([&](State& s) {
    if (i < 0 || static_cast<size_t>(i) >= (s.*list).size()) return -1;
    *out = (s.*list)[static_cast<size_t>(i)];
    return 0;
  });
}

// The pointer stays valid until the same thread asks for another text. fakevk_events and
// fakevk_live_list share this one copy, so a caller needing both must save the first.
const char* thread_copy(std::string text) {
  thread_local std::string copy;
  copy = std::move(text);
  return copy.c_str();
}

}  // namespace

extern "C" {

int fakevk_script(const char* text) {
  fakevk::Scenario scenario;
  std::string error;
  // Parsing goes into a local scenario before the lock is taken, so a faulty script leaves the
  // current state as it was.
  if (const int line = fakevk::parse_scenario(text, scenario, error)) {
    std::fprintf(stderr, "fakevk: scenario line %d: %s\n", line, error.c_str());
    return line;
  }
  State& s = fakevk::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.reset(std::move(scenario));
  return 0;
}

int fakevk_fail(const char* command, int occurrence, int result) {
  return locked([&](State& s) {
    auto& faults = s.scenario.faults;
    // A null command drops the faults of all commands.
    if (!command) return faults.clear(), 0;
    const fakevk::CommandInfo* info = fakevk::find_command(command);
    if (!info || !info->returns_result || occurrence < 0) return -1;
    // VK_SUCCESS removes each fault of this command, whatever its occurrence. Other results are
    // appended, and a later entry wins when two match. Occurrences count from the last reset of
    // the counts, not from now: after 3 calls, occurrence 4 hits the next one.
    if (result == VK_SUCCESS) {
      faults.erase(std::remove_if(faults.begin(), faults.end(),
                                  [&](const fakevk::Fault& f) { return f.command == command; }),
                   faults.end());
    } else {
      faults.push_back({command, occurrence, static_cast<VkResult>(result)});
    }
    return 0;
  });
}

int fakevk_calls(const char* command) {
  return locked([&](State& s) {
    // Using find keeps a mere question from adding an entry to the counts.
    auto it = s.calls.find(command);
    return it == s.calls.end() ? 0 : it->second;
  });
}

int fakevk_live_objects(void) {
  return locked([](State& s) {
    size_t n = 0;
    s.each_table([&](auto& table) { n += table.live.size(); });
    return static_cast<int>(n);
  });
}

const char* fakevk_live_list(void) {
  return thread_copy(locked([](State& s) {
    std::string out;
    s.each_table([&](auto& table) {
      // Entries read kind=0x1f with blanks between them, and the text is empty when nothing is
      // live.
      for (const auto& entry : table.live)
        out += (out.empty() ? "" : " ") + std::string(table.kind) + "=" +
               fakevk::hex_text(entry.first);
    });
    return out;
  }));
}

const char* fakevk_events(void) {
  return thread_copy(locked([](State& s) { return s.log; }));
}

int fakevk_error_count(void) {
  return locked([](State& s) { return s.errors; });
}

void fakevk_clear_events(void) {
  locked([](State& s) {
    // Call counts, faults, the submit count and live objects stay, so fault occurrences go on
    // counting across a clear.
    s.log.clear();
    s.errors = 0;
    s.dispatches.clear();
    s.barriers.clear();
    s.executed = 0;
  });
}

int fakevk_submit_count(void) {
  return locked([](State& s) { return s.submits; });
}

int fakevk_dispatch_count(void) { return count_of(&State::dispatches); }
int fakevk_get_dispatch(int i, struct fakevk_dispatch* out) { return get_from(&State::dispatches, i, out); }
int fakevk_barrier_count(void) { return count_of(&State::barriers); }
int fakevk_get_barrier(int i, struct fakevk_barrier* out) { return get_from(&State::barriers, i, out); }

void* fakevk_buffer_bytes(uint64_t device_address) {
  return locked([&](State& s) -> void* {
    const fakevk::Buffer* b = s.buffer_at(device_address);
    unsigned char* bytes = b ? s.buffer_bytes(*b) : nullptr;
    // The address may lie inside a buffer: for one starting at 0x1000, address 0x1010 gives its
    // bytes plus 16. The pointer is used after the lock is released.
    return bytes ? bytes + (device_address - b->address) : nullptr;
  });
}

uint64_t fakevk_buffer_size(uint64_t device_address) {
  return locked([&](State& s) {
    const fakevk::Buffer* b = s.buffer_at(device_address);
    // This is the size of the whole buffer, not what remains after the address; 0 means that no
    // buffer was found there.
    return b ? b->size : 0;
  });
}

uint64_t fakevk_hash(const void* data, size_t size) {
  // This is 64-bit FNV-1a: each byte is mixed in before the multiplication, which wraps at 64
  // bits. Empty input gives this start value, and no state or lock is involved.
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) {
    h ^= static_cast<const unsigned char*>(data)[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // extern "C"
