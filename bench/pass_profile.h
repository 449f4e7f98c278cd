// GPU time per pass of vg_fft2d: the dispatch times the runtime takes from
// timestamp queries, paired with the passes the planner chose for the call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vb {

struct PassTime {
  const char* axis = "";  // "rows" or "columns"
  std::string kind;     // "radix" or "gen" (a generated pass)
  std::string radices;  // the pass's radices (a generated pass: its stages), "8x8x4"
  int tile = 1;         // lines per workgroup
  unsigned groups = 0;  // workgroups dispatched
  uint64_t bytes = 0;   // through device memory
  bool timed = false;   // false where the device writes no timestamps
  double ms = 0.0;      // median over the profiled calls
  // Its pipeline's build on the first call (kept pipelines dropped first):
  // the kernel written and compiled (generated passes), the pipeline created,
  // and the GPU time of its first dispatch, where lavapipe compiles.
  double make_ms = 0.0;
  double create_ms = 0.0;
  double first_ms = 0.0;
};

struct PassProfile {
  std::string path;  // the path the planner took: "tiles" when any pass is generated
  std::vector<PassTime> passes;
  std::string problem;  // why there are no times, or empty
};

// Times a first run of transform() with the device's pipelines dropped, then
// `calls` runs (restore() before each, off the clock) on the planner's
// default path for nx x ny; transform returns false on failure.
PassProfile profile_passes(int nx, int ny, bool fp32, int calls,
                           const std::function<void()>& restore,
                           const std::function<bool()>& transform);

void print_pass_header();
void print_pass_profile(const std::string& shape, const char* precision, const PassProfile& p);

}  // namespace vb
