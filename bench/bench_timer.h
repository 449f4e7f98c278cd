// Adaptive repetition with a median: each run is timed alone, with its
// preparation (restoring the input) left out of the clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace vb {

struct TimingPolicy {
  double min_seconds = 1.0;  // keep repeating until this much time was measured...
  int min_runs = 5;          // ...and at least this many runs were made
  int max_runs = 20000;      // bounds tiny sizes, whose runs take microseconds
};

// Medians over the same runs of run()'s wall time and of the calling thread's
// CPU time in it (what a call costs the host, without the time it waits on a
// device), in milliseconds; prepare() runs before every run.
struct Medians {
  double wall_ms;
  double thread_cpu_ms;
};

inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <class Prepare, class Run>
Medians median_times(const TimingPolicy& policy, Prepare&& prepare, Run&& run) {
  using clock = std::chrono::steady_clock;
  std::vector<double> ms, cpu_ms;
  double measured = 0.0;
  while (static_cast<int>(ms.size()) < policy.max_runs &&
         (static_cast<int>(ms.size()) < policy.min_runs || measured < policy.min_seconds)) {
    prepare();
    const auto t0 = clock::now();
    const double c0 = thread_cpu_seconds();
    run();
    cpu_ms.push_back((thread_cpu_seconds() - c0) * 1e3);
    const std::chrono::duration<double> dt = clock::now() - t0;
    measured += dt.count();
    ms.push_back(dt.count() * 1e3);
  }
  const size_t mid = ms.size() / 2;
  std::nth_element(ms.begin(), ms.begin() + mid, ms.end());
  std::nth_element(cpu_ms.begin(), cpu_ms.begin() + mid, cpu_ms.end());
  return {ms[mid], cpu_ms[mid]};
}

// Median wall time of run() in milliseconds.
template <class Prepare, class Run>
double median_ms(const TimingPolicy& policy, Prepare&& prepare, Run&& run) {
  return median_times(policy, prepare, run).wall_ms;
}

}  // namespace vb
