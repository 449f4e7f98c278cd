// Element-wise step of the projection loop: mode 0 weights the spectrum by
// q.re; any other mode resets marked samples (q.im != 0, NaN included) to p and
// optionally makes the others real.
#include "complex.glsl"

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
  for (int i = WORK_START; i < pc.n; i += WORK_STEP) {
    const cplx qi = pc.q.v[i];
    if (pc.mode == 0) {
      const cplx zi = pc.z.v[i];
      pc.z.v[i] = cplx(zi.x * qi.x, zi.y * qi.x);
    } else if (qi.y != real_t(0)) {
      pc.z.v[i] = pc.p.v[i];
    } else if (pc.real != 0) {
      pc.z.v[i].y = real_t(0);
    }
  }
}
