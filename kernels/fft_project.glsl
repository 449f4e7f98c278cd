// Element-wise steps of the projection loop: mode 0 weights the spectrum,
// mode 1 resets known samples to their values and optionally makes the others
// real, mode 2 sets up what the other two read from the caller's inputs as
// uploaded (the window into the weights, the mask bytes beside them).
#include "complex.glsl"
#include "work_loop.glsl"
#include "project_ops.glsl"

layout(push_constant, scalar) uniform PC {
  CBuf z;
  ProjectRefs refs;
  WBuf mask;      // set up: the mask bytes, four to a word, when masked
  int n;
  int mode;
  int real;       // constrain: unknown samples made real
  int masked;     // set up: a mask was given; without one no sample is known
  real_t scale;   // set up: the factor that turns the window into the weights
} pc;

const int kWeight = 0;
const int kSetUp = 2;

// The marker word of elements 32 k .. 32 k + 31 from their mask bytes, four
// to a mask word; bytes past the last element are never looked at.
uint marker_word(WBuf mask, int k, int n) {
  uint word = 0u;
  for (int q = 0; q < 8; ++q) {
    const int e = 32 * k + 4 * q;
    if (e >= n) break;
    uint four = mask.v[8 * k + q];
    if (n - e < 4) four &= (1u << uint(8 * (n - e))) - 1u;
    // Each byte ORed into its bit 0, then the four bits gathered into bits 0-3
    // (the multiply's partial products land on distinct bits).
    four |= four >> 4u;
    four |= four >> 2u;
    four |= four >> 1u;
    word |= (((four & 0x01010101u) * 0x01020408u) >> 24u) << uint(4 * q);
  }
  return word;
}

void set_up(ProjectRefs refs, int n) {
  RBuf weight = refs.weight;
  const real_t scale = pc.scale;
  for (int i = WORK_START; i < n; i += WORK_STEP) weight.v[i] *= scale;
  WBuf known = refs.known;
  WBuf mask = pc.mask;
  const bool masked = pc.masked != 0;
  const int words = (n + 31) >> 5;
  for (int k = WORK_START; k < words; k += WORK_STEP)
    known.v[k] = masked ? marker_word(mask, k, n) : 0u;
}

void main() {
  // Push constants are read once here: inside the loop the compiled kernel
  // would reload them for every lane.
  CBuf z = pc.z;
  ProjectRefs refs = pc.refs;
  const int n = pc.n;
  const int mode = pc.mode;
  if (mode == kSetUp) {
    set_up(refs, n);
    return;
  }
  const bool weight = mode == kWeight;
  const bool make_real = pc.real != 0;
  for (int i = WORK_START; i < n; i += WORK_STEP) {
    const bool marked = !weight && known(refs, i);
    // Both branches run on a compiler that masks lanes instead of jumping, so
    // the two whole-element writes share one store.
    cplx zi;
    if (weight) {
      zi = weighted(z.v[i], refs.weight.v[i]);
    } else if (marked) {
      zi = refs.values.v[i];
    }
    if (weight || marked) {
      z.v[i] = zi;
    } else if (make_real) {
      z.v[i].y = real_t(0);
    }
  }
}
