// Inputs and result checks shared by the benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <random>
#include <vector>

#include <fftw3.h>

namespace vb {

// 2n uniformly distributed values in [-1, 1), the same for every run.
inline std::vector<double> random_values(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(2 * n);
  for (double& x : v) x = dist(gen);
  return v;
}

// Largest deviation from the reference, relative to the reference's largest
// magnitude: a wrong twiddle or a swapped axis shows up as an O(1) value.
inline double max_relative_error(const double* got, const double* ref, size_t count) {
  double diff = 0.0, scale = 0.0;
  for (size_t i = 0; i < count; ++i) {
    diff = std::max(diff, std::fabs(got[i] - ref[i]));
    scale = std::max(scale, std::fabs(ref[i]));
  }
  return scale > 0.0 ? diff / scale : diff;
}

// FFTW's aligned complex storage, released on scope exit.
struct FftwArray {
  explicit FftwArray(size_t n) : data(fftw_alloc_complex(n)), size(n) {
    if (!data) std::abort();
  }
  ~FftwArray() { fftw_free(data); }
  FftwArray(const FftwArray&) = delete;
  FftwArray& operator=(const FftwArray&) = delete;

  double* values() { return reinterpret_cast<double*>(data); }
  fftw_complex* data;
  size_t size;
};

// 5 N log2 N floating-point operations of one N-point complex FFT, per second.
inline double gflops(double n, double ms) {
  return n > 1 ? 5.0 * n * std::log2(n) / (ms * 1e6) : 0.0;
}

}  // namespace vb
