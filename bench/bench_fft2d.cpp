// Times vg_fft2d (cached plan, forward, FP64 and FP32, on both pass paths)
// beside FFTW on the same data and, for the per-radix path, beside its floor
// on this device (the same call with the radix pass reduced to its loads and
// stores). Prints median times, GFLOP/s, the ratios to single-threaded FFTW and
// to the floor, and per row the dispatches and the bytes the call moves
// through device memory and across the host link; per shape and precision the
// first forward+inverse pair (pipelines built anew) beside a steady pair; then
// the GPU time of each pass of the default path from timestamp queries, and
// the device memory each cached plan holds. Per shape and precision also the
// real-input transforms of the same array's real parts (forward and
// inverse, beside the complex call, with the GPU time of each of their
// dispatches) and a stack of STACK arrays through one vg_fft2d_many call
// (per array, beside one vg_fft2d call).
//
// usage: bench_fft2d [--min-time SECONDS] [--stack STACK] [NXxNY ...]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "bench/bench_timer.h"
#include "bench/fftw_plan.h"
#include "bench/floor_kernels.h"
#include "bench/pass_profile.h"
#include "engine/engine.h"
#include "engine/passes.h"
#include "engine/state_view.h"
#include "vorn_gpu_vulkan.h"

namespace {

struct Shape {
  int nx;
  int ny;
};

const std::vector<Shape> kDefaultShapes = {{12, 10},     {256, 256},   {1024, 1024},
                                           {2048, 2048}, {1000, 1000}, {720, 480}};

// Requests passed to vg_set_precision: double, then single precision.
constexpr int kPrecisionRequests[] = {0, 1};

constexpr uint64_t kMaxStaging = 2 * uint64_t(gx::kStagingChunk);

// Profiled calls per shape and precision; the per-pass times are their medians.
constexpr int kProfiledCalls = 7;

[[noreturn]] void fail(const char* what) {
  char msg[512];
  const int code = vg_last_error(msg, sizeof msg);
  std::fprintf(stderr, "%s failed (%d): %s\n", what, code, msg);
  std::exit(1);
}

std::string shape_name(Shape s) { return std::to_string(s.nx) + "x" + std::to_string(s.ny); }

// Buffer sizes as the runtime allocates them: rounded up to 16 bytes.
uint64_t buffer_size(uint64_t bytes) { return bytes < 16 ? 16 : (bytes + 15) / 16 * 16; }

std::string bytes_text(uint64_t bytes) {
  char text[32];
  if (bytes >= (1u << 20))
    std::snprintf(text, sizeof text, "%.2f MiB", double(bytes) / (1 << 20));
  else
    std::snprintf(text, sizeof text, "%.2f KiB", double(bytes) / (1 << 10));
  return text;
}

// Device memory held by the cached plan and the engine's stream after a run.
struct PlanMemory {
  std::string shape;
  const char* precision;
  uint64_t work;      // each of the two work buffers
  uint64_t twiddles;  // both tables
  uint64_t staging;   // both staging buffers of the stream
  bool as_expected;
};

PlanMemory plan_memory(Shape s, bool fp32, const char* label) {
  const vg::state_view::EngineState engine = vg::state_view::state();
  const vg::Plan& p = *engine.plan;
  const gx::Stream& st = *engine.stream;
  const uint64_t elem = fp32 ? 8 : 16;
  const uint64_t work = buffer_size(uint64_t(s.nx) * s.ny * elem);
  PlanMemory m{shape_name(s), label, p.buf_a.size, p.tw_x.size + p.tw_y.size,
               st.staging_up.size + st.staging_down.size, false};
  m.as_expected = p.nx == s.nx && p.ny == s.ny && p.fp32 == fp32 && p.buf_a.size == work &&
                  p.buf_b.size == work && p.tw_x.size == buffer_size(s.nx * elem) &&
                  p.tw_y.size == buffer_size(s.ny * elem) && p.buf_weight.size == 0 &&
                  p.buf_known.size == 0 && p.buf_mask.size == 0 && p.buf_values.size == 0 &&
                  m.staging <= kMaxStaging;
  return m;
}

// The pass paths, as VORN_GPU_FFT_PASSES names them.
struct PassPath {
  const char* word;
  vg::PassMode mode;
};
constexpr PassPath kPaths[] = {{"tiles", vg::PassMode::Tiles}, {"radix", vg::PassMode::Radix}};

std::string traffic_text(Shape s, bool fp32, vg::PassMode mode) {
  const vg::TransformTraffic t = vg::fft2d_traffic(
      s.nx, s.ny, fp32, vg::pass_limits(*vg::state_view::state().stream->device), mode);
  char text[64];
  std::snprintf(text, sizeof text, "%3d %10.1f %9.1f", t.dispatches, double(t.pass_bytes) / 1e6,
                double(t.transfer_bytes) / 1e6);
  return text;
}

void print_row(const std::string& shape, const std::string& impl, double n, double ms,
               double fftw1_ms, const std::string& floor, const std::string& error,
               const std::string& traffic = "") {
  std::printf("%-11s %-17s %12.4f %9.2f %10.2fx %9s %12s %s\n", shape.c_str(), impl.c_str(), ms,
              vb::gflops(n, ms), ms / fftw1_ms, floor.c_str(), error.c_str(), traffic.c_str());
}

std::string error_text(double e) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2e", e);
  return text;
}

std::string ratio_text(double r) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", r);
  return text;
}

// Mesa's shader cache on disk is shared by every process: with it on, a
// first call may find its compiled shaders from an earlier run.
std::string shader_cache_text() {
  const char* disable = std::getenv("MESA_SHADER_CACHE_DISABLE");
  if (disable) return std::string("MESA_SHADER_CACHE_DISABLE=") + disable;
  return "MESA_SHADER_CACHE_DISABLE not set: Mesa's disk cache (~/.cache/mesa_shader_cache, "
         "shared by every process) may hold these shaders from an earlier run";
}

// The first forward + inverse of a shape on the default path with no
// pipeline kept from earlier calls, and the median pair after it.
struct FirstPair {
  double first_ms;
  double steady_ms;
};

FirstPair time_first_pair(Shape s, const vb::TimingPolicy& policy, std::vector<double>& data,
                          const std::function<void()>& restore) {
  const auto pair = [&] {
    return vg_fft2d(s.nx, s.ny, 0, data.data()) == 0 && vg_fft2d(s.nx, s.ny, 1, data.data()) == 0;
  };
  vg::set_pass_mode(vg::PassMode::Auto);
  vb::drop_pipelines();
  restore();
  const auto t0 = std::chrono::steady_clock::now();
  if (!pair()) fail("vg_fft2d pair");
  const std::chrono::duration<double, std::milli> first = std::chrono::steady_clock::now() - t0;
  bool ok = true;
  const double steady = vb::median_ms(policy, restore, [&] { ok = ok && pair(); });
  if (!ok) fail("vg_fft2d pair");
  return {first.count(), steady};
}

struct ShapeProfile {
  std::string shape;
  const char* precision;
  vb::PassProfile passes;
};

bool parse_args(int argc, char** argv, vb::TimingPolicy& policy, int& stack,
                std::vector<Shape>& shapes) {
  for (int i = 1; i < argc; ++i) {
    Shape s{};
    if (!std::strcmp(argv[i], "--min-time") && i + 1 < argc) {
      policy.min_seconds = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--stack") && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      stack = std::atoi(argv[++i]);
    } else if (std::sscanf(argv[i], "%dx%d", &s.nx, &s.ny) == 2 && s.nx > 0 && s.ny > 0) {
      shapes.push_back(s);
    } else {
      std::fprintf(stderr, "usage: %s [--min-time SECONDS] [--stack STACK] [NXxNY ...]\n", argv[0]);
      return false;
    }
  }
  if (shapes.empty()) shapes = kDefaultShapes;
  return true;
}

// The GPU time of each dispatch of the submissions labelled `label` that
// run() makes, medians over `calls` runs, as text.
std::string dispatch_times(const char* label, int calls, const std::function<bool()>& run) {
  std::vector<std::vector<double>> runs;
  gx::set_dispatch_times_sink([&](const char* l, const std::vector<gx::DispatchTime>& t) {
    if (std::strcmp(l, label) != 0) return;
    runs.emplace_back();
    for (const gx::DispatchTime& d : t) runs.back().push_back(d.timed ? d.ns * 1e-6 : -1.0);
  });
  bool ok = true;
  for (int i = 0; i < calls && ok; ++i) ok = run();
  gx::set_dispatch_times_sink(nullptr);
  if (!ok) fail(label);
  std::string text;
  for (size_t d = 0; !runs.empty() && d < runs[0].size(); ++d) {
    std::vector<double> ms;
    for (const std::vector<double>& r : runs) ms.push_back(r.size() > d ? r[d] : -1.0);
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    char one[32];
    std::snprintf(one, sizeof one, "%s%.3f", text.empty() ? "" : " + ", ms[ms.size() / 2]);
    text += one;
  }
  return text.empty() ? "not timed" : text;
}

// The real transforms of the real parts of `input` and a stack of `stack`
// copies of it, each beside the complex call that takes `complex_ms`.
void time_real_and_stack(Shape s, const vb::TimingPolicy& policy, const std::vector<double>& input,
                         const char* label, double complex_ms, int stack) {
  const size_t n = size_t(s.nx) * s.ny;
  const size_t half = 2 * size_t(s.nx / 2 + 1) * s.ny;
  std::vector<double> real(n), spectrum(half), back(n);
  for (size_t i = 0; i < n; ++i) real[i] = input[2 * i];
  struct RealCall {
    const char* name;
    const char* label;
    std::function<bool()> run;
  };
  const RealCall calls[] = {
      {"real forward", "vg_rfft2d",
       [&] { return vg_rfft2d(s.nx, s.ny, 1, real.data(), spectrum.data()) == 0; }},
      {"real inverse", "vg_irfft2d",
       [&] { return vg_irfft2d(s.nx, s.ny, 1, spectrum.data(), back.data()) == 0; }}};
  for (const RealCall& call : calls) {
    const char* name = call.name;
    const char* sub = call.label;
    const std::function<bool()>& run = call.run;
    if (!run()) fail(sub);
    bool ok = true;
    const double ms = vb::median_ms(policy, [] {}, [&] { ok = ok && run(); });
    if (!ok) fail(sub);
    std::printf("%-11s vorn %s %s %9.4f ms, %.2f of the complex call; GPU ms per dispatch %s\n", "",
                label, name, ms, ms / complex_ms, dispatch_times(sub, kProfiledCalls, run).c_str());
  }
  std::vector<double> many(2 * n * stack);
  const auto restore = [&] {
    for (int i = 0; i < stack; ++i) std::memcpy(many.data() + 2 * n * i, input.data(), n * 16);
  };
  restore();
  if (vg_fft2d_many(s.nx, s.ny, stack, 0, many.data()) != 0) fail("vg_fft2d_many");
  bool ok = true;
  const double ms = vb::median_ms(policy, restore, [&] {
    ok = ok && vg_fft2d_many(s.nx, s.ny, stack, 0, many.data()) == 0;
  });
  if (!ok) fail("vg_fft2d_many");
  std::printf("%-11s vorn %s stack of %d: %9.4f ms, %.4f ms an array, %.2f of one vg_fft2d call\n",
              "", label, stack, ms, ms / stack, ms / stack / complex_ms);
}

}  // namespace

int main(int argc, char** argv) {
  vb::TimingPolicy policy;
  std::vector<Shape> shapes;
  int stack = 8;
  if (!parse_args(argc, argv, policy, stack, shapes)) return 2;

  char device[256];
  if (vg_self_test(device, sizeof device, nullptr) != 1) fail("vg_self_test");
  const int threads = vb::hardware_threads();
  const std::string fftw_n = "FFTW " + std::to_string(threads) + " threads";
  std::printf("device: %s; FFTW 3 double, FFTW_MEASURE, in place; forward transforms\n",
              device);
  std::printf("median of >= %d runs and >= %.1f s each; GFLOP/s = 5 N log2(N) / t\n",
              policy.min_runs, policy.min_seconds);
  std::printf("first pair: the first vg_fft2d forward + inverse of a shape and precision on the "
              "default path, the library's pipelines dropped first; %s\n\n",
              shader_cache_text().c_str());
  std::printf("%-11s %-17s %12s %9s %11s %9s %12s %3s %10s %9s\n", "size", "implementation",
              "median ms", "GFLOP/s", "vs FFTW 1T", "vs floor", "max rel err", "dsp",
              "passes MB", "host MB");

  std::vector<PlanMemory> memory;
  std::vector<ShapeProfile> profiles;
  for (const Shape s : shapes) {
    const size_t n = size_t(s.nx) * s.ny;
    const std::vector<double> input = vb::random_values(n, 1234u + s.nx * 7u + s.ny);
    const auto restore = [&](double* dst) { std::memcpy(dst, input.data(), n * 16); };

    vb::FftwArray fftw_buf(n);
    const vb::FftwPlan2d fftw1(s.nx, s.ny, FFTW_FORWARD, 1, fftw_buf.data);
    const vb::FftwPlan2d fftwn(s.nx, s.ny, FFTW_FORWARD, threads, fftw_buf.data);
    restore(fftw_buf.values());
    fftw1.execute();
    const std::vector<double> reference(fftw_buf.values(), fftw_buf.values() + 2 * n);

    const auto time_fftw = [&](const vb::FftwPlan2d& plan) {
      return vb::median_ms(policy, [&] { restore(fftw_buf.values()); }, [&] { plan.execute(); });
    };
    const double fftw1_ms = time_fftw(fftw1);
    const double fftwn_ms = time_fftw(fftwn);
    print_row(shape_name(s), "FFTW 1 thread", n, fftw1_ms, fftw1_ms, "-", "-");
    print_row("", fftw_n, n, fftwn_ms, fftw1_ms, "-", "-");

    std::vector<double> data(2 * n);
    for (const int request : kPrecisionRequests) {
      vg_set_precision(request);
      const bool fp32 = vg_get_precision() == 1;
      const char* label = fp32 ? "FP32" : "FP64";
      const auto time_call = [&] {
        // Warm-up: builds the plan and the pipeline.
        restore(data.data());
        if (vg_fft2d(s.nx, s.ny, 0, data.data()) != 0) fail("vg_fft2d");
        bool ok = true;
        const double ms = vb::median_ms(
            policy, [&] { restore(data.data()); },
            [&] { ok = ok && vg_fft2d(s.nx, s.ny, 0, data.data()) == 0; });
        if (!ok) fail("vg_fft2d");
        return ms;
      };
      const FirstPair first = time_first_pair(s, policy, data, [&] { restore(data.data()); });
      double default_ms = 0.0;
      for (const PassPath& path : kPaths) {
        vg::set_pass_mode(path.mode);  // the variable is read once per process
        const double ms = time_call();
        if (path.mode == vg::PassMode::Tiles) default_ms = ms;
        const double error = vb::max_relative_error(data.data(), reference.data(), 2 * n);
        std::string floor = "-";
        double floor_ms = 0;
        if (path.mode == vg::PassMode::Radix) {
          vb::use_floor_kernel(true);
          floor_ms = time_call();
          vb::use_floor_kernel(false);
          floor = ratio_text(ms / floor_ms);
        }
        const std::string impl = std::string("vorn ") + label + " " + path.word;
        const std::string traffic = traffic_text(s, fp32, path.mode);
        print_row("", impl, n, ms, fftw1_ms, floor, error_text(error), traffic);
        if (path.mode == vg::PassMode::Radix)
          print_row("", std::string("floor ") + label, n, floor_ms, fftw1_ms, "1.00x", "-");
      }
      vg::set_pass_mode(vg::PassMode::Auto);
      time_real_and_stack(s, policy, input, label, default_ms, stack);
      vb::PassProfile passes = vb::profile_passes(
          s.nx, s.ny, fp32, kProfiledCalls, [&] { restore(data.data()); },
          [&] { return vg_fft2d(s.nx, s.ny, 0, data.data()) == 0; });
      std::printf("%-11s %s default path (%s): first pair %.1f ms, steady pair %.2f ms, "
                  "first-call overhead %.1f ms\n",
                  "", label, passes.path.c_str(), first.first_ms, first.steady_ms,
                  first.first_ms - first.steady_ms);
      profiles.push_back({shape_name(s), label, std::move(passes)});
      memory.push_back(plan_memory(s, fp32, label));
    }
    std::fflush(stdout);
  }
  vg_set_precision(-1);

  std::printf("\nGPU time per pass on the default path (forward; median of %d calls; a timestamp "
              "after each dispatch, so a barrier counts towards the pass after it); MB through "
              "device memory; its pipeline's build on a first call with the pipelines dropped "
              "(make: written and compiled, create: vkCreateComputePipelines, 1st disp: the "
              "first dispatch's GPU time, where lavapipe compiles; %s)\n",
              kProfiledCalls, shader_cache_text().c_str());
  vb::print_pass_header();
  for (const ShapeProfile& p : profiles) vb::print_pass_profile(p.shape, p.precision, p.passes);

  std::printf("\ndevice memory of the cached plan (expected: 2 work buffers + 2 twiddle tables, "
              "no projection buffers; staging <= %s)\n",
              bytes_text(kMaxStaging).c_str());
  std::printf("%-11s %-9s %15s %12s %12s %8s\n", "size", "precision", "work buffers", "twiddles",
              "staging", "check");
  bool all_expected = true;
  for (const PlanMemory& m : memory) {
    std::printf("%-11s %-9s %15s %12s %12s %8s\n", m.shape.c_str(), m.precision,
                ("2 x " + bytes_text(m.work)).c_str(), bytes_text(m.twiddles).c_str(),
                bytes_text(m.staging).c_str(), m.as_expected ? "ok" : "MISMATCH");
    all_expected = all_expected && m.as_expected;
  }
  return all_expected ? 0 : 1;
}
