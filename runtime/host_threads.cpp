#include "runtime/host_threads.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace gx {

void host_loop(size_t count, size_t min_per_thread,
               const std::function<void(size_t begin, size_t end)>& body) {
  constexpr size_t kMaxThreads = 4;
  const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min({kMaxThreads, hardware, count / std::max<size_t>(min_per_thread, 1)});
  if (threads <= 1) {
    body(0, count);
    return;
  }
  const size_t chunk = (count + threads - 1) / threads;
  std::vector<std::thread> helpers;
  size_t done = chunk;  // the calling thread takes the first chunk
  try {
    for (; done < count; done += chunk)
      helpers.emplace_back(body, done, std::min(count, done + chunk));
  } catch (const std::system_error&) {
    body(done, count);  // what no thread took
  }
  body(0, std::min(count, chunk));
  for (std::thread& t : helpers) t.join();
}

void host_copy(void* dst, const void* src, size_t bytes) {
  // Below a few MiB a thread's start costs more than it saves.
  constexpr size_t kBytesPerThread = size_t(4) << 20;
  host_loop(bytes, kBytesPerThread, [&](size_t begin, size_t end) {
    std::memcpy(static_cast<char*>(dst) + begin, static_cast<const char*>(src) + begin, end - begin);
  });
}

}  // namespace gx
