// The process-wide state and the loading of its scenario.
#include "state.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace fakevk {

// Creates the single State on first use, fills it from a scenario and answers lookups over its
// live objects. ensure_loaded parses the text and passes the result to reset, which sets loaded,
// so later calls return at once. Nothing here locks State::mutex, so callers that share the state
// between threads must hold it.
State& state() {
  static State* s = new State;
  return *s;
}

void ensure_loaded(State& s) {
  if (s.loaded) return;
  std::string text;
  const char* path = std::getenv("FAKEVK_SCENARIO");
  if (path && *path) {
    std::ifstream file(path);
    if (!file) {
      std::fprintf(stderr, "fakevk: cannot read FAKEVK_SCENARIO file %s\n", path);
      std::abort();
    }
    std::stringstream content;
    content << file.rdbuf();
    text = content.str();
  }
  Scenario scenario;
  std::string error;
  if (const int line = parse_scenario(text.c_str(), scenario, error)) {
    std::fprintf(stderr, "fakevk: %s:%d: %s\n", path, line, error.c_str());
    std::abort();
  }
  s.reset(std::move(scenario));
}

void State::reset(Scenario next) {
  each_table([](auto& table) { table.live.clear(); });
  // each_table does not visit descriptor sets, so without this line they would survive the reset.
  descriptor_sets.live.clear();
  physical_devices.clear();
  queues.clear();
  calls.clear();
  log.clear();
  errors = 0;
  submits = 0;
  dispatches.clear();
  barriers.clear();
  executed = 0;
  destroyed.clear();
  scenario = std::move(next);
  loaded = true;
}

int State::children(Handle h) {
  int n = 0;
  each_table([&](auto& table) {
    for (const auto& entry : table.live) n += entry.second.parent == h;
  });
  return n;
}

VkDeviceSize State::heap_usage(int physical_device, uint32_t heap) const {
  VkDeviceSize used = 0;
  for (const auto& [h, m] : memories.live) {
    // An allocation records only its logical device, so the physical index comes from there;
    // devices on the same GPU add up.
    auto d = devices.live.find(m.parent);
    if (d != devices.live.end() && d->second.physical == physical_device && m.heap == heap)
      used += m.size;
  }
  return used;
}

const Buffer* State::buffer_at(uint64_t address) const {
  const Handle h = buffer_handle_at(address);
  return h ? &buffers.live.at(h) : nullptr;
}

Handle State::buffer_handle_at(uint64_t address) const {
  // Subtracting after the lower-bound check avoids overflow in address + size. With address 0x1000
  // and size 0x100, 0x10ff matches and 0x1100 does not.
  for (const auto& [h, b] : buffers.live)
    if (address >= b.address && address - b.address < b.size) return h;
  return 0;
}

bool State::in_flight(Handle device, Handle h) const {
  auto d = devices.live.find(device);
  if (d == devices.live.end()) return false;
  for (const auto& [fence, uses] : d->second.in_flight)
    if (uses.count(h)) return true;
  return false;
}

unsigned char* State::buffer_bytes(const Buffer& b) const {
  auto m = memories.live.find(b.memory);
  if (!b.memory || m == memories.live.end()) return nullptr;
  // The pointer borrows from the Memory entry and dangles once that is erased.
  return m->second.bytes.get() + b.memory_offset;
}

}  // namespace fakevk
