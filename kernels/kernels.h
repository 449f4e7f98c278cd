// The embedded kernels in kernel-index order, in double precision and as their
// single-precision twins (tables generated from the list in kernels/CMakeLists.txt).
#pragma once

#include "runtime/vk_runtime.h"

namespace vg {

extern const gx::ShaderCode kShaders[];
extern const gx::ShaderCode kShaders32[];
extern const int kKernelCount;

}  // namespace vg
