// The pass paths the lavapipe tests run every case on: the per-radix passes,
// the generated passes as this device is planned, and the generated passes
// planned as on a GPU (other splits and tile widths, the bytes model's), a
// configuration this CPU device would never get.
#pragma once

#include <cstdlib>
#include <cstring>

#include "engine/passes.h"

namespace paths {

inline const char* const kAll[] = {"radix", "tiles", "gpu_tiles"};

// Selects a path for the process's transforms; before its first transform,
// since the pass mode is read once.
inline void use(const char* path) {
  const bool gpu = std::strcmp(path, "gpu_tiles") == 0;
  setenv("VORN_GPU_FFT_PASSES", gpu ? "tiles" : path, 1);
  vg::plan_as_gpu(gpu);
}

}  // namespace paths
