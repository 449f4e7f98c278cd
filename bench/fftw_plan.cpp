#include "bench/fftw_plan.h"

#include <stdexcept>
#include <thread>

namespace vb {

FftwPlan2d::FftwPlan2d(int nx, int ny, int sign, int threads, fftw_complex* data) {
  static const bool threads_ready = fftw_init_threads() != 0;
  if (!threads_ready) throw std::runtime_error("fftw_init_threads failed");
  fftw_plan_with_nthreads(threads);
  // FFTW is row-major with the last dimension fastest: ny rows of nx.
  plan_ = fftw_plan_dft_2d(ny, nx, data, data, sign, FFTW_MEASURE);
  if (!plan_) throw std::runtime_error("fftw_plan_dft_2d failed");
}

FftwPlan2d::~FftwPlan2d() { fftw_destroy_plan(plan_); }

int hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int>(n) : 1;
}

}  // namespace vb
