// The projection loop's element-wise steps, applied by the last pass of a
// transform to each value as it is written: its inputs are bindings 3-5 of
// the pass (one real weight per element, one marker bit per element, the
// known values).
#pragma once

#include <string>

#include "engine/generator/shader_writer.h"
#include "engine/passes.h"

namespace vg::gen {

// The declarations of the bindings the step reads.
void declare_step_inputs(ShaderWriter& w, FusedOp op);
// The value to store at device element g (an index expression) for the
// pass's result y.
std::string apply_step(ShaderWriter& w, FusedOp op, const std::string& y, const std::string& g);
// A short name of the step, for kernel names.
const char* step_name(FusedOp op);

}  // namespace vg::gen
