// The stand-in's live Vulkan objects, and the ones the library's caches hold:
// after a failure the two must be the same set, nothing more, nothing less.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "engine/engine.h"
#include "engine/state_view.h"
#include "fakevk/fakevk.h"
#include "runtime/vk_runtime.h"

namespace sweep {

using Handles = std::set<uint64_t>;

// fakevk_live_list() is "kind=0xhandle ..."; calls f(kind, handle) per object.
template <class F>
void each_live_object(F f) {
  std::istringstream words(fakevk_live_list());
  for (std::string word; words >> word;) {
    const size_t eq = word.find('=');
    f(word.substr(0, eq), std::strtoull(word.c_str() + eq + 1, nullptr, 16));
  }
}

inline Handles live_handles() {
  Handles out;
  each_live_object([&](const std::string&, uint64_t h) { out.insert(h); });
  return out;
}

// "buffer=9 command_buffer=1 ...": what is alive, independent of handle values.
inline std::string live_kinds() {
  std::map<std::string, int> counts;
  each_live_object([&](const std::string& kind, uint64_t) { ++counts[kind]; });
  std::string out;
  for (const auto& [kind, n] : counts) out += (out.empty() ? "" : " ") + kind + "=" + std::to_string(n);
  return out;
}

template <class H>
void add_handle(Handles& to, H handle) {
  if (handle) to.insert(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
}

inline void add_buffer(Handles& to, const gx::Buffer& b) {
  add_handle(to, b.buffer);
  add_handle(to, b.memory);
}

// Everything the device record, the engine's stream and its plan own.
inline Handles cached_handles(const gx::Device* device) {
  Handles out;
  if (device) {
    add_handle(out, device->instance);
    add_handle(out, device->device);
    add_handle(out, device->pipeline_layout);
    add_handle(out, device->generated_set_layout);
    add_handle(out, device->generated_layout);
    for (const auto& entry : device->pipelines) add_handle(out, entry.second);
    add_handle(out, device->pipeline_cache.handle);
  }
  if (const gx::Stream* s = vg::state_view::state().stream) {
    add_handle(out, s->pool);
    add_handle(out, s->cmd);
    add_handle(out, s->fence);
    for (VkDescriptorPool pool : s->descriptor_pools()) add_handle(out, pool);
    add_buffer(out, s->staging_up);
    add_buffer(out, s->staging_down);
  }
  if (const vg::Plan* p = vg::state_view::state().plan)
    for (const gx::Buffer* b : {&p->buf_a, &p->buf_b, &p->tw_x, &p->tw_y, &p->buf_weight,
                                &p->buf_known, &p->buf_mask, &p->buf_values})
      add_buffer(out, *b);
  return out;
}

// The error lines of the stand-in's event log (use errors a driver would object to).
inline std::string use_errors() {
  std::istringstream log(fakevk_events());
  std::string out;
  for (std::string line; std::getline(log, line);)
    if (line.rfind("error ", 0) == 0) out += line + "\n";
  return out;
}

}  // namespace sweep
