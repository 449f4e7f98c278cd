// Host memory of a process that sees ever new shapes: vg_fft2d over many
// distinct shapes (generated passes, a pipeline per pass shape), printing the
// resident set and the pipelines the device keeps every `--every` shapes.
// The kept count stops at Device::kMaxPipelines, and the resident set with it.
//
// usage: bench_pipelines [--shapes N] [--every K]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "engine/engine.h"
#include "runtime/vk_runtime.h"
#include "vorn_gpu_vulkan.h"

namespace {

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

}  // namespace

// Lengths the transforms take (2^a 3^b 5^c 7^d) from `from` to `to`.
std::vector<int> lengths(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) {
    int m = n;
    for (int p : {2, 3, 5, 7})
      while (m % p == 0) m /= p;
    if (m == 1) out.push_back(n);
  }
  return out;
}

int main(int argc, char** argv) {
  int shapes = 500, every = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--shapes") == 0) shapes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--every") == 0) every = std::atoi(argv[i + 1]);
  }
  // Every shape on tile passes, so that each pass shape is a pipeline of its own.
  setenv("VORN_GPU_FFT_PASSES", "tiles", 1);
  vg_set_precision(1);
  const auto start = std::chrono::steady_clock::now();
  std::printf("| shapes | resident MiB | kept pipelines | evicted, not yet freed | seconds |\n");
  std::printf("|---|---|---|---|---|\n");
  for (int s = 0; s < shapes; ++s) {
    // Distinct shapes whose rows and columns both change from one to the next,
    // so that most shapes bring pass shapes not seen before.
    static const std::vector<int> n = lengths(8, 256);
    const size_t k = static_cast<size_t>(s);
    const int nx = n[k % n.size()];
    const int ny = n[(13 * k + k / n.size()) % n.size()];
    std::vector<double> z(2 * static_cast<size_t>(nx) * ny, 0.25);
    if (vg_fft2d(nx, ny, 0, z.data()) != 0) {
      char msg[256];
      vg_last_error(msg, sizeof msg);
      std::fprintf(stderr, "vg_fft2d %dx%d: %s\n", nx, ny, msg);
      return 1;
    }
    if ((s + 1) % every == 0 || s + 1 == shapes) {
      gx::Device& d = vg::dev();
      size_t kept = 0, evicted = 0;
      {
        std::lock_guard<std::mutex> lock(d.pipeline_mutex);
        kept = d.pipelines.size();
        evicted = d.evicted.size();
      }
      const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
      std::printf("| %d | %.1f | %zu | %zu | %.0f |\n", s + 1, resident_mib(), kept, evicted,
                  t.count());
      std::fflush(stdout);
    }
  }
  return 0;
}
