// Host work over large arrays split across a few threads: copies,
// conversions and scaling run at memory speed, which one core does not reach.
#pragma once

#include <cstddef>
#include <functional>

namespace gx {

// body over [0, count) in a few ranges on their own threads, each of at
// least min_per_thread items; small counts, and any split that cannot start
// its threads, run on the calling thread.
void host_loop(size_t count, size_t min_per_thread,
               const std::function<void(size_t begin, size_t end)>& body);

// memcpy, split as host_loop splits.
void host_copy(void* dst, const void* src, size_t bytes);

}  // namespace gx
