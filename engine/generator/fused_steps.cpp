/*
 * Emits the shader text for a pass's element-wise step: buffer declarations go into the header,
 * and the step is written into the body where a result is stored. Both must get the same op, since
 * the emitted expressions name the declared buffers. Some steps only return an expression, while
 * the constrain steps first emit statements, which therefore precede the caller's store.
 */
#include "engine/generator/fused_steps.h"

namespace vg::gen {

void declare_step_inputs(ShaderWriter& w, FusedOp op) {
  const std::string real = w.real_type();
  const std::string cplx = w.complex_type();
  if (op == FusedOp::Weight)
    w.header("layout(std430, set = 0, binding = 3) readonly restrict buffer Weights { " + real +
             " weight[]; };");
  if (op == FusedOp::Constrain || op == FusedOp::ConstrainReal || op == FusedOp::ConstrainPacked) {
    w.header("layout(std430, set = 0, binding = 4) readonly restrict buffer Known { uint known[]; };");
    w.header("layout(std430, set = 0, binding = 5) readonly restrict buffer Values { " + cplx +
             " values[]; };");
  }
}

// Both y and g are pasted in unparenthesised, so each must be a single operand such as a name.
std::string apply_step(ShaderWriter& w, FusedOp op, const std::string& y, const std::string& g) {
  const std::string cplx = w.complex_type();
  const std::string real_part = cplx + "(" + y + ".x, " + w.real_type() + "(0))";
  switch (op) {
    case FusedOp::None:
      return y;
    case FusedOp::Weight:
      return y + " * weight[" + g + "]";
    case FusedOp::MakeReal:
      return real_part;
    case FusedOp::Constrain:
    case FusedOp::ConstrainReal: {
      // A known value is read only where its marker is set.
      const std::string out = w.value(op == FusedOp::Constrain ? y : real_part);
      // For g = 37 this tests bit 5 of word 1. A known value replaces both components, even after
      // ConstrainReal has zeroed the imaginary one.
      w.line("if (((known[" + g + " >> 5u] >> (" + g + " & 31u)) & 1u) != 0u) " + out +
             " = values[" + g + "];");
      return out;
    }
    case FusedOp::ConstrainPacked: {
      // Samples 2g and 2g + 1: two neighbouring bits of one marker word.
      const std::string out = w.value(y);
      // For g = 21, word 1 is shifted by 10, leaving samples 42 and 43 in the low two bits.
      const std::string bits = w.index("known[" + g + " >> 4u] >> ((" + g + " & 15u) * 2u)");
      w.line("if ((" + bits + " & 1u) != 0u) " + out + ".x = values[" + g + "].x;");
      w.line("if ((" + bits + " & 2u) != 0u) " + out + ".y = values[" + g + "].y;");
      return out;
    }
  }
  return y;
}

const char* step_name(FusedOp op) {
  switch (op) {
    case FusedOp::None: return "plain";
    case FusedOp::Weight: return "weight";
    case FusedOp::Constrain: return "constrain";
    case FusedOp::ConstrainReal: return "constrain_real";
    case FusedOp::MakeReal: return "make_real";
    case FusedOp::ConstrainPacked: return "constrain_packed";
  }
  return "plain";
}

}  // namespace vg::gen
