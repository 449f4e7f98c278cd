// Adaptive repetition with a median: each run is timed alone, with its
// preparation (restoring the input) left out of the clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace vb {

struct TimingPolicy {
  double min_seconds = 1.0;  // keep repeating until this much time was measured...
  int min_runs = 5;          // ...and at least this many runs were made
  int max_runs = 20000;      // bounds tiny sizes, whose runs take microseconds
};

// Median wall time of run() in milliseconds; prepare() runs before every run.
template <class Prepare, class Run>
double median_ms(const TimingPolicy& policy, Prepare&& prepare, Run&& run) {
  using clock = std::chrono::steady_clock;
  std::vector<double> ms;
  double measured = 0.0;
  while (static_cast<int>(ms.size()) < policy.max_runs &&
         (static_cast<int>(ms.size()) < policy.min_runs || measured < policy.min_seconds)) {
    prepare();
    const auto t0 = clock::now();
    run();
    const std::chrono::duration<double> dt = clock::now() - t0;
    measured += dt.count();
    ms.push_back(dt.count() * 1e3);
  }
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  return ms[ms.size() / 2];
}

}  // namespace vb
