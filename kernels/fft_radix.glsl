// One radix-R pass of a mixed-radix Stockham FFT over a batch of lines.
#include "complex.glsl"

layout(push_constant, scalar) uniform PC {
  CBuf src;
  CBuf dst;
  CBuf tw;
  int n;
  int radix;
  int ns;
  int lines;
  int line_stride;
  int elem_stride;
  int inverse;
  int pad;
} pc;

cplx cmul(cplx a, cplx b) {
  return cplx(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

cplx twiddle(int t) {
  cplx w = pc.tw.v[t % pc.n];
  return pc.inverse != 0 ? cplx(w.x, -w.y) : w;
}

void main() {
  const int R = pc.radix;
  const int m = pc.n / R;
  const int total = pc.lines * m;
  const int tstep = pc.n / (pc.ns * R);
  for (int g = WORK_START; g < total; g += WORK_STEP) {
    const int line = g / m;
    const int j = g - line * m;
    const int base = line * pc.line_stride;
    const int jn = j % pc.ns;
    cplx v[7];
    for (int r = 0; r < R; ++r) {
      const cplx x = pc.src.v[base + (j + r * m) * pc.elem_stride];
      v[r] = r == 0 ? x : cmul(x, twiddle(jn * r * tstep));
    }
    const int out_base = (j / pc.ns) * pc.ns * R + jn;
    for (int k = 0; k < R; ++k) {
      cplx s = v[0];
      for (int r = 1; r < R; ++r) s = s + cmul(v[r], twiddle(((r * k) % R) * m));
      pc.dst.v[base + (out_base + k * pc.ns) * pc.elem_stride] = s;
    }
  }
}
