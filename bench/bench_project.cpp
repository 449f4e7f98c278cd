// Times vg_fft_project (100 iterations, FP64 and FP32) beside the same
// alternating-projection loop run on the host with FFTW, and prints the time
// per iteration and its ratio to single-threaded FFTW; then the whole cost of
// a call of one iteration at large sizes, where the per-call setup (uploads of
// window, mask and known values, and building the weights and markers) shows.
//
// usage: bench_project [--min-time SECONDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "bench/bench_timer.h"
#include "bench/fftw_plan.h"
#include "vorn_gpu_vulkan.h"

namespace {

constexpr int kIters = 100;
constexpr int kFlags = 1;  // make unmarked samples real
constexpr int kShapes[][2] = {{256, 256}, {1024, 1024}};
constexpr int kCallShapes[][2] = {{1024, 1024}, {2048, 2048}};

// Requests passed to vg_set_precision: double, then single precision.
constexpr int kPrecisionRequests[] = {0, 1};

[[noreturn]] void fail(const char* what) {
  char msg[512];
  const int code = vg_last_error(msg, sizeof msg);
  std::fprintf(stderr, "%s failed (%d): %s\n", what, code, msg);
  std::exit(1);
}

// A band-limited reconstruction problem: a low-pass window over a quarter of
// each axis' frequencies, a quarter of the samples known.
struct Problem {
  Problem(int nx, int ny) : nx(nx), ny(ny), n(size_t(nx) * ny), window(n), mask(n), start(2 * n) {
    known = vb::random_values(n, 77u + nx);
    std::mt19937 gen(5u + ny);
    for (size_t j = 0; j < n; ++j) {
      const int kx = int(j % nx), ky = int(j / nx);
      const bool low = std::min(kx, nx - kx) < nx / 8 && std::min(ky, ny - ky) < ny / 8;
      window[j] = low ? 1.0 : 0.0;
      mask[j] = gen() % 4 == 0;
      if (mask[j]) {
        start[2 * j] = known[2 * j];
        start[2 * j + 1] = known[2 * j + 1];
      }
    }
  }
  int nx, ny;
  size_t n;
  std::vector<double> window;
  std::vector<unsigned char> mask;
  std::vector<double> known;  // z0: the values of the marked samples
  std::vector<double> start;  // initial estimate: known samples, zero elsewhere
};

// The library's iteration done on the host: forward FFT, weight by window / N,
// inverse FFT, constraints.
struct HostLoop {
  HostLoop(const Problem& p, int threads, fftw_complex* z)
      : p(p), z(reinterpret_cast<double*>(z)), forward(p.nx, p.ny, FFTW_FORWARD, threads, z),
        inverse(p.nx, p.ny, FFTW_BACKWARD, threads, z), weight(p.n) {
    for (size_t j = 0; j < p.n; ++j) weight[j] = p.window[j] / (double(p.nx) * double(p.ny));
  }

  void run(int iters) const {
    for (int it = 0; it < iters; ++it) {
      forward.execute();
      for (size_t j = 0; j < p.n; ++j) {
        z[2 * j] *= weight[j];
        z[2 * j + 1] *= weight[j];
      }
      inverse.execute();
      if (it == iters - 1 && (kFlags & 2)) break;
      for (size_t j = 0; j < p.n; ++j) {
        if (p.mask[j]) {
          z[2 * j] = p.known[2 * j];
          z[2 * j + 1] = p.known[2 * j + 1];
        } else if (kFlags & 1) {
          z[2 * j + 1] = 0.0;
        }
      }
    }
  }

  const Problem& p;
  double* z;
  vb::FftwPlan2d forward;
  vb::FftwPlan2d inverse;
  std::vector<double> weight;
};

void print_row(const std::string& shape, const std::string& impl, double ms, double fftw1_ms,
               const std::string& error) {
  std::printf("%-11s %-17s %12.3f %11.2fx %12s\n", shape.c_str(), impl.c_str(), ms,
              ms / fftw1_ms, error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  vb::TimingPolicy policy;
  policy.min_runs = 3;  // a run is 100 iterations already
  if (argc == 3 && !std::strcmp(argv[1], "--min-time")) {
    policy.min_seconds = std::atof(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--min-time SECONDS]\n", argv[0]);
    return 2;
  }

  char device[256];
  if (vg_self_test(device, sizeof device, nullptr) != 1) fail("vg_self_test");
  const int threads = vb::hardware_threads();
  const std::string fftw_n = "FFTW " + std::to_string(threads) + " threads";
  std::printf("device: %s; %d iterations per call, flags %d, FFTW 3 double on the host\n",
              device, kIters, kFlags);
  std::printf("median of >= %d calls and >= %.1f s each, divided by %d\n\n", policy.min_runs,
              policy.min_seconds, kIters);
  std::printf("%-11s %-17s %12s %12s %12s\n", "size", "implementation", "ms / iter",
              "vs FFTW 1T", "max rel err");

  for (const auto& shape : kShapes) {
    const Problem p(shape[0], shape[1]);
    const std::string name = std::to_string(p.nx) + "x" + std::to_string(p.ny);
    const auto restore = [&](double* dst) { std::memcpy(dst, p.start.data(), p.n * 16); };

    vb::FftwArray host_z(p.n);
    const HostLoop loop1(p, 1, host_z.data);
    const HostLoop loopn(p, threads, host_z.data);
    restore(host_z.values());
    loop1.run(kIters);
    const std::vector<double> reference(host_z.values(), host_z.values() + 2 * p.n);

    const auto time_host = [&](const HostLoop& loop) {
      return vb::median_ms(policy, [&] { restore(host_z.values()); }, [&] { loop.run(kIters); }) /
             kIters;
    };
    const double fftw1_ms = time_host(loop1);
    print_row(name, "FFTW 1 thread", fftw1_ms, fftw1_ms, "-");
    print_row("", fftw_n, time_host(loopn), fftw1_ms, "-");

    std::vector<double> z(2 * p.n);
    const auto project = [&] {
      return vg_fft_project(p.nx, p.ny, kIters, kFlags, z.data(), p.window.data(),
                            p.known.data(), p.mask.data());
    };
    for (const int request : kPrecisionRequests) {
      vg_set_precision(request);
      const char* label = vg_get_precision() == 1 ? "FP32" : "FP64";
      restore(z.data());
      if (project() != 0) fail("vg_fft_project");
      const double error = vb::max_relative_error(z.data(), reference.data(), 2 * p.n);
      bool ok = true;
      const double ms =
          vb::median_ms(policy, [&] { restore(z.data()); }, [&] { ok = ok && project() == 0; }) /
          kIters;
      if (!ok) fail("vg_fft_project");
      char err[32];
      std::snprintf(err, sizeof err, "%.2e", error);
      print_row("", std::string("vorn ") + label, ms, fftw1_ms, err);
    }
    std::fflush(stdout);
  }

  // Host ms: the calling thread's CPU time, steadier than the wall time on a
  // busy machine.
  std::printf("\n%-11s %-17s %12s %12s\n", "size", "one-iteration call", "ms / call",
              "host ms");
  for (const auto& shape : kCallShapes) {
    const Problem p(shape[0], shape[1]);
    const std::string name = std::to_string(p.nx) + "x" + std::to_string(p.ny);
    std::vector<double> z(2 * p.n);
    for (const int request : kPrecisionRequests) {
      vg_set_precision(request);
      const char* label = vg_get_precision() == 1 ? "FP32" : "FP64";
      bool ok = true;
      const auto call = [&] {
        ok = ok && vg_fft_project(p.nx, p.ny, 1, kFlags, z.data(), p.window.data(),
                                  p.known.data(), p.mask.data()) == 0;
      };
      const auto restore = [&] { std::memcpy(z.data(), p.start.data(), p.n * 16); };
      restore();
      call();  // the plan and the pipelines of the shape, outside the clock
      const vb::Medians t = vb::median_times(policy, restore, call);
      if (!ok) fail("vg_fft_project");
      std::printf("%-11s %-17s %12.2f %12.2f\n", name.c_str(), label, t.wall_ms, t.thread_cpu_ms);
    }
    std::fflush(stdout);
  }
  vg_set_precision(-1);
  return 0;
}
