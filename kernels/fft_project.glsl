// Element-wise step of the projection loop: mode 0 weights the spectrum by
// q.re; any other mode resets marked samples (q.im != 0, NaN included) to p and
// optionally makes the others real.
#include "complex.glsl"
#include "work_loop.glsl"
#include "project_ops.glsl"

layout(push_constant, scalar) uniform PC {
  CBuf z;
  CBuf q;
  CBuf p;
  int n;
  int mode;
  int real;
  int pad;
} pc;

void main() {
  // Push constants are read once here: inside the loop the compiled kernel
  // would reload them for every lane.
  CBuf z = pc.z;
  CBuf q = pc.q;
  CBuf p = pc.p;
  const int n = pc.n;
  const bool weight = pc.mode == 0;
  const bool make_real = pc.real != 0;
  for (int i = WORK_START; i < n; i += WORK_STEP) {
    const cplx qi = q.v[i];
    const bool marked = !weight && known(qi);
    // Both branches run on a compiler that masks lanes instead of jumping, so
    // the two whole-element writes share one store.
    cplx zi;
    if (weight) {
      zi = weighted(z.v[i], qi);
    } else if (marked) {
      zi = p.v[i];
    }
    if (weight || marked) {
      z.v[i] = zi;
    } else if (make_real) {
      z.v[i].y = real_t(0);
    }
  }
}
