// Walking pNext chains.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

namespace fakevk {

// Calls f for every structure chained after the one whose pNext is given.
template <class F>
void each_chained(const void* next, F&& f) {
  for (auto* p = static_cast<const VkBaseInStructure*>(next); p; p = p->pNext) f(p);
}
template <class F>
void each_chained(void* next, F&& f) {
  for (auto* p = static_cast<VkBaseOutStructure*>(next); p; p = p->pNext) f(p);
}

// Zeroes an output structure but keeps its place in the chain.
template <class T>
void clear_keeping_chain(T* s) {
  const VkStructureType type = s->sType;
  void* next = s->pNext;
  *s = T{};
  s->sType = type;
  s->pNext = next;
}

}  // namespace fakevk
