// In-place 2-D complex double FFTW plans measured with FFTW_MEASURE, on one
// thread or on several through fftw3_threads.
#pragma once

#include <fftw3.h>

namespace vb {

class FftwPlan2d {
 public:
  // Plans a transform of the nx * ny array at data (nx the fast axis); sign is
  // FFTW_FORWARD or FFTW_BACKWARD. Measuring overwrites data, so fill it after.
  FftwPlan2d(int nx, int ny, int sign, int threads, fftw_complex* data);
  ~FftwPlan2d();
  FftwPlan2d(const FftwPlan2d&) = delete;
  FftwPlan2d& operator=(const FftwPlan2d&) = delete;

  void execute() const { fftw_execute(plan_); }

 private:
  fftw_plan plan_;
};

// Threads of this machine, as FFTW's multi-threaded plans use them.
int hardware_threads();

}  // namespace vb
