// One radix-R pass of a mixed-radix Stockham FFT over a batch of lines.
//
// Shaped for compilers that run every branch of a shader with the inactive
// lanes masked off and turn each lane's memory access into a scalar step
// (llvmpipe does both): one code path serves every radix, its loops run
// exactly R times for the uniform R, the butterfly keeps its values in named
// variables rather than in an indexed array, and no integer division is left
// in the per-item work.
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

// Table entry t, conjugated for the inverse. Every index a pass forms is
// already below n, so it is never reduced.
cplx twiddle(CBuf tw, int t, bool inverse) {
  const cplx w = tw.v[t];
  return inverse ? cplx(w.x, -w.y) : w;
}

// a / d and a mod d for 0 <= a < 2^31 and d >= 1, with rcp = 1 / float(d): a
// float estimate, refined once, then corrected by one step, which is exact
// over that range. Integer division has no vector instruction to map to.
int div_mod(int a, int d, float rcp, out int rem) {
  int q = int(float(a) * rcp);
  int r = a - q * d;
  q += int(float(r) * rcp);
  r = a - q * d;
  const int fix = r < 0 ? -1 : (r >= d ? 1 : 0);
  rem = r - fix * d;
  return q + fix;
}

int exact_div(int a, int d) {
  int rem;
  return div_mod(a, d, 1.0 / float(d), rem);
}

// One step of Horner's rule for all seven possible outputs: s_k = s_k w_k + x.
#define HORNER_STEP(x)                                                         \
  s0 += x;                                                                     \
  s1 = cmul(s1, w1) + x;                                                       \
  s2 = cmul(s2, w2) + x;                                                       \
  s3 = cmul(s3, w3) + x;                                                       \
  s4 = cmul(s4, w4) + x;                                                       \
  s5 = cmul(s5, w5) + x;                                                       \
  s6 = cmul(s6, w6) + x;

void main() {
  // Push constants are read once here: inside the loops the compiled kernel
  // would reload them for every lane.
  CBuf src = pc.src;
  CBuf dst = pc.dst;
  CBuf tw = pc.tw;
  const int R = pc.radix;
  const int ns = pc.ns;
  const int lines = pc.lines;
  const int line_stride = pc.line_stride;
  const int elem_stride = pc.elem_stride;
  const bool inverse = pc.inverse != 0;

  const int m = exact_div(pc.n, R);       // butterflies per line
  const int total = lines * m;
  const int tstep = exact_div(m, ns);     // n / (ns * R)
  const int in_step = m * elem_stride;    // between the inputs of a butterfly
  const int out_step = ns * elem_stride;  // between its outputs

  // Work item g is butterfly jb * ns + jn of its line. When lines lie closer
  // together than the elements of a line (the column passes) the line number
  // varies fastest, so that neighbouring invocations touch neighbouring
  // elements; otherwise jn does.
  const bool lines_fastest = line_stride < elem_stride;
  const int d0 = lines_fastest ? lines : ns;
  const int d1 = lines_fastest ? ns : tstep;
  const float rcp0 = 1.0 / float(d0);
  const float rcp1 = 1.0 / float(d1);

  // The butterfly's roots w_k = table entry k * m for 0 < k < R, zero above.
  // Output k is sum over r of x_r w_k^r, the R-point DFT with these roots.
  cplx w1 = cplx(0), w2 = cplx(0), w3 = cplx(0), w4 = cplx(0), w5 = cplx(0), w6 = cplx(0);
  for (int k = R - 1; k > 0; --k) {
    w6 = w5;
    w5 = w4;
    w4 = w3;
    w3 = w2;
    w2 = w1;
    w1 = twiddle(tw, k * m, inverse);
  }

  for (int g = WORK_START; g < total; g += WORK_STEP) {
    int x0, x1;
    const int x2 = div_mod(div_mod(g, d0, rcp0, x0), d1, rcp1, x1);
    const int line = lines_fastest ? x0 : x2;
    const int jn = lines_fastest ? x1 : x0;
    const int jb = lines_fastest ? x2 : x1;
    const int base = line * line_stride;
    const int first = base + (jb * ns + jn) * elem_stride;
    const int t = jn * tstep;

    // Horner's rule over the inputs, last first; all but input 0 are twiddled.
    cplx s0 = cplx(0), s1 = cplx(0), s2 = cplx(0), s3 = cplx(0), s4 = cplx(0), s5 = cplx(0),
         s6 = cplx(0);
    for (int r = R - 1; r > 0; --r) {
      const cplx x = cmul(src.v[first + r * in_step], twiddle(tw, r * t, inverse));
      HORNER_STEP(x)
    }
    const cplx x = src.v[first];
    HORNER_STEP(x)

    const int at = base + (jb * ns * R + jn) * elem_stride;
    for (int k = 0; k < R; ++k) {
      dst.v[at + k * out_step] = s0;
      s0 = s1;
      s1 = s2;
      s2 = s3;
      s3 = s4;
      s4 = s5;
      s5 = s6;
    }
  }
}
