// One generated pass of a mixed-radix Stockham FFT as a compute shader: a
// workgroup takes one tile of sub-lines, reads it once from device memory,
// runs the pass's radix stages with the tile in workgroup memory and writes
// it once, applying the projection step (if any) as it writes.
#pragma once

#include <string>

#include "engine/passes.h"

namespace vg::gen {

// What a generated pass is, beyond the planner's Pass: the axis length (its
// twiddle table's), precision, direction and fused step.
struct PassKernel {
  const Pass& pass;
  int n;
  bool fp32;
  bool inverse;
  FusedOp op;
};

// The shader's GLSL text; the same kernel always gives the same text.
std::string pass_source(const PassKernel& k);
// A name that tells kernels apart (and names dumped sources): every value
// the text depends on, and nothing else.
std::string pass_name(const PassKernel& k);

}  // namespace vg::gen
