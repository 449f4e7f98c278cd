// One radix-R pass of a mixed-radix Stockham FFT over a batch of lines. The
// including module provides the element type (complex.glsl) and the butterfly
// (radix_butterfly.glsl): the types Factors and Sums and the functions
// twiddled, butterfly_factors, butterfly_begin, butterfly_pair,
// butterfly_first and butterfly_next.
//
// Shaped for compilers that run every branch of a shader with the inactive
// lanes masked off and turn each lane's memory access into a scalar step
// (llvmpipe does both), without costing real GPUs anything: one code path
// serves every radix, its loops run a uniform number of times, the butterfly
// keeps its values in named variables rather than in an indexed array, and no
// integer division is left in the per-item work.

#include "work_loop.glsl"
#include "index_math.glsl"
#include "twiddle.glsl"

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

  const Factors factors = butterfly_factors(R, inverse);

  for (int g = WORK_START; g < total; g += WORK_STEP) {
    int x0, x1;
    const int x2 = div_mod(div_mod(g, d0, rcp0, x0), d1, rcp1, x1);
    const int line = lines_fastest ? x0 : x2;
    const int jn = lines_fastest ? x1 : x0;
    const int jb = lines_fastest ? x2 : x1;
    const int base = line * line_stride;
    const int first = base + (jb * ns + jn) * elem_stride;
    const int t = jn * tstep;

    // Input 0 as read, then the others times their twiddles in the order 1,
    // R - 1, 2, R - 2, ..., so that every second one completes a pair; for an
    // even R the last one, R / 2, is the middle input and enters alone. Only
    // arithmetic depends on the position: every iteration loads.
    Sums sums = butterfly_begin(src.v[first]);
    cplx held = cplx(0);
    for (int i = 0; i < R - 1; ++i) {
      const bool second = (i & 1) != 0;
      const int r = second ? R - 1 - (i >> 1) : 1 + (i >> 1);
      const cplx x = twiddled(src.v[first + r * in_step], twiddle(tw, r * t, inverse));
      if (second) {
        butterfly_pair(sums, factors, i >> 1, held, x);
      } else {
        held = x;
      }
    }
    if ((R & 1) == 0) butterfly_pair(sums, factors, (R - 1) >> 1, held, cplx(0));

    // Outputs in the same order: k and R - k come from one step of the sums.
    const int at = base + (jb * ns * R + jn) * elem_stride;
    dst.v[at] = butterfly_first(sums);
    cplx hi = cplx(0);
    for (int i = 0; i < R - 1; ++i) {
      const bool second = (i & 1) != 0;
      const int k = second ? R - 1 - (i >> 1) : 1 + (i >> 1);
      cplx y = hi;
      if (!second) butterfly_next(sums, y, hi);
      dst.v[at + k * out_step] = y;
    }
  }
}
