/*
 * Runs a caller's transform while sinks collect the runtime's dispatch and build times, then plans
 * the same shape again and pairs planned pass i with dispatch i of each run. The pairing is by
 * position alone, so the kernels of each run are checked against the plan before its times are
 * used. One cold call gives the build and first-dispatch figures, and the calls after it give the
 * medians. The printing functions take the finished profile, and the header and rows share column
 * widths that must change together.
 */
#include "bench/pass_profile.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "bench/floor_kernels.h"
#include "engine/engine.h"
#include "engine/generator/pass_kernel.h"
#include "engine/passes.h"
#include "engine/state_view.h"
#include "runtime/vk_runtime.h"

namespace vb {

namespace {

// The one place that reads the planner's Pass: what the table prints of it
// and the kernel its dispatch runs.
PassTime describe(const vg::Pass& pass, const char* axis, int& kernel) {
  PassTime t;
  t.axis = axis;
  t.kind = pass.generated ? "gen" : "radix";
  // The separator is empty while t.radices is, so {8, 8, 4} gives "8x8x4" and a single 4 gives
  // "4".
  for (int r : pass.radices) t.radices += (t.radices.empty() ? "" : "x") + std::to_string(r);
  t.tile = pass.tile;
  t.groups = pass.groups;
  kernel = pass.generated ? vg::kKernelGenerated : vg::kKernelRadix;
  return t;
}

// Needs a non-empty v, taken by value because nth_element reorders it. An even count gives the
// upper of the two middle values: of four, the third smallest.
double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

PassProfile profile_passes(int nx, int ny, bool fp32, int calls,
                           const std::function<void()>& restore,
                           const std::function<bool()>& transform) {
  std::vector<std::vector<gx::DispatchTime>> runs;
  // The label is compared whole: run_fft2d submits its passes as "vg_fft2d" and labels its upload
  // and download with longer names.
  gx::set_dispatch_times_sink([&runs](const char* label, const std::vector<gx::DispatchTime>& t) {
    if (std::string(label) == "vg_fft2d") runs.push_back(t);
  });
  std::map<std::string, gx::PipelineBuildTime> builds;
  gx::set_pipeline_build_sink([&builds](const gx::PipelineBuildTime& b) { builds[b.name] = b; });
  drop_pipelines();
  restore();
  bool ok = transform();
  // Builds are recorded for the cold call only, so later calls cannot replace its figures.
  gx::set_pipeline_build_sink(nullptr);
  // Copied before runs is cleared, which leaves only the warm calls for the medians.
  const std::vector<gx::DispatchTime> first = runs.empty() ? std::vector<gx::DispatchTime>{} : runs[0];
  runs.clear();
  for (int i = 0; i < calls && ok; ++i) {
    restore();
    ok = transform();
  }
  // Both sinks hold references to locals of this function, so they are unset before it returns.
  gx::set_dispatch_times_sink(nullptr);

  PassProfile profile;
  if (!ok) return profile.problem = "the transform failed", profile;
  // Planned after the calls, since the session they ran has set up the stream whose device is read
  // here.
  const vg::TransformPasses planned =
      vg::plan_transform(nx, ny, fp32, vg::pass_limits(*vg::state_view::state().stream->device),
                         vg::PassMode::Auto);
  std::vector<int> kernels;
  // Rows before columns, the order in which record_fft2d records them; the comparison by index
  // below depends on it.
  for (const auto& [axis, passes, shape] :
       {std::make_tuple("rows", &planned.rows, vg::row_axis(nx, ny)),
        std::make_tuple("columns", &planned.columns, vg::column_axis(nx, ny))}) {
    for (const vg::Pass& pass : *passes) {
      kernels.push_back(0);
      profile.passes.push_back(describe(pass, axis, kernels.back()));
      PassTime& t = profile.passes.back();
      t.bytes = vg::pass_bytes(shape, fp32);
      const bool begins = passes == &planned.rows ? &pass == &passes->front() : planned.rows.empty();
      const bool ends = passes == &planned.columns ? &pass == &passes->back() : planned.columns.empty();
      const std::string name =
          pass.generated ? vg::gen::pass_name({pass, shape.n, fp32, vg::FusedOp::None, begins, ends})
                         : std::string(fp32 ? "fft_radix_fp32" : "fft_radix");
      // Passes of the same name share one build, so each of them shows the same figures. A name
      // that was not built keeps 0.
      if (const auto b = builds.find(name); b != builds.end()) {
        t.make_ms = b->second.make_ms;
        t.create_ms = b->second.create_ms;
      }
    }
  }
  const bool tiles = std::any_of(kernels.begin(), kernels.end(),
                                 [](int k) { return k == vg::kKernelGenerated; });
  profile.path = tiles ? "tiles" : "radix";
  for (const std::vector<gx::DispatchTime>& run : runs) {
    bool same = run.size() == kernels.size();
    // This also catches a process whose pass mode made the transform take another path than the
    // Auto plan.
    for (size_t i = 0; same && i < run.size(); ++i) same = run[i].kernel == kernels[i];
    if (!same) return profile.problem = "the dispatches do not match the plan", profile;
  }
  if (runs.size() != static_cast<size_t>(calls))
    return profile.problem = "a call was not timed", profile;
  for (size_t i = 0; i < profile.passes.size(); ++i) {
    std::vector<double> ms;
    for (const std::vector<gx::DispatchTime>& run : runs) ms.push_back(run[i].ns * 1e-6);
    profile.passes[i].timed = runs[0][i].timed;
    profile.passes[i].ms = median(ms);
    // The cold call was not checked against the plan and may hold fewer dispatches, hence the
    // bound.
    if (i < first.size()) profile.passes[i].first_ms = first[i].ns * 1e-6;
  }
  return profile;
}

void print_pass_header() {
  std::printf("%-11s %-4s %-5s %-7s %-5s %-11s %5s %7s %9s %9s %8s %8s %8s %9s\n", "size", "prec",
              "path", "axis", "kind", "radices", "tile", "groups", "MB", "GPU ms", "GB/s",
              "make ms", "create", "1st disp");
}

void print_pass_profile(const std::string& shape, const char* precision, const PassProfile& p) {
  if (!p.problem.empty()) {
    std::printf("%-11s %-4s %s\n", shape.c_str(), precision, p.problem.c_str());
    return;
  }
  double total_ms = 0.0;
  uint64_t total_bytes = 0;
  bool timed = true;
  for (size_t i = 0; i < p.passes.size(); ++i) {
    const PassTime& t = p.passes[i];
    char ms[16] = "n/a", rate[16] = "n/a";
    if (t.timed) {
      std::snprintf(ms, sizeof ms, "%.3f", t.ms);
      // Bytes per millisecond over 1e6 is GB/s: 16e6 bytes in 2 ms print as 8.00.
      std::snprintf(rate, sizeof rate, "%.2f", double(t.bytes) / (t.ms * 1e6));
    }
    std::printf("%-11s %-4s %-5s %-7s %-5s %-11s %5d %7u %9.1f %9s %8s %8.1f %8.1f %9.1f\n",
                i ? "" : shape.c_str(), i ? "" : precision, i ? "" : p.path.c_str(), t.axis,
                t.kind.c_str(), t.radices.c_str(), t.tile, t.groups, double(t.bytes) / 1e6, ms,
                rate, t.make_ms, t.create_ms, t.first_ms);
    total_ms += t.ms;
    total_bytes += t.bytes;
    timed = timed && t.timed;
  }
  // A single pass would only be repeated by a total, and one untimed pass would make the sum too
  // small. The time is the sum of the passes' medians.
  if (p.passes.size() > 1 && timed)
    std::printf("%-11s %-4s %-5s %-7s %-5s %-11s %5s %7s %9.1f %9.3f %8.2f\n", "", "", "", "all",
                "", "", "", "", double(total_bytes) / 1e6, total_ms,
                double(total_bytes) / (total_ms * 1e6));
}

}  // namespace vb
