// Several radix stages of a mixed-radix Stockham FFT in one dispatch. Each
// workgroup takes a tile of lines, loads them once, runs the stages with the
// tile in workgroup memory, and writes the tile once. A line here may be a
// sub-line of a longer axis: after outer passes whose radices multiply to ns0,
// the remaining stages only ever combine the elements p, p + ns0, p + 2 ns0, ...
// of a line, so each such residue p is a line of its own, n / ns0 long.
//
// The butterflies and the twiddle indices are those of the radix pass, stage
// for stage; only where the values wait between stages differs. The last stage
// may apply one element-wise step of the projection loop to what it writes.
//
// Tiles are shaped so that neighbouring invocations touch neighbouring device
// addresses: along a contiguous line, or across a tile of adjacent lines.
#include "index_math.glsl"
#include "project_ops.glsl"

// Invocations per workgroup, and the tile's size in elements.
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 1) const int kTileElements = 1;

layout(push_constant, scalar) uniform PC {
  CBuf src;
  CBuf dst;
  CBuf tw;
  CBuf q;           // projection weights and markers (op != 0)
  CBuf p;           // known values (op >= 2)
  int n;            // axis length: the twiddle table has n entries
  int len;          // length of the lines of this pass: the product of its radices
  int ns0;          // product of the radices of the passes before this one
  int lines;        // lines of the axis
  int line_stride;
  int elem_stride;
  int inverse;
  int radices;      // 4 bits per stage, first stage in the lowest bits
  int stages;
  int tile;         // lines of a tile
  int tiles;        // tiles in all
  int op;           // 0 none, 1 spectral weight, 2 constraint, 3 constraint and realness
} pc;

shared cplx tile_data[kTileElements];

cplx twiddle(CBuf tw, int t, bool inverse) {
  const cplx w = tw.v[t];
  return inverse ? cplx(w.x, -w.y) : w;
}

void main() {
  CBuf src = pc.src;
  CBuf dst = pc.dst;
  CBuf tw = pc.tw;
  CBuf q = pc.q;
  CBuf p = pc.p;
  const int n = pc.n;
  const int len = pc.len;
  const int ns0 = pc.ns0;
  const int C = pc.tile;
  const bool inverse = pc.inverse != 0;
  const int op = pc.op;
  const int tid = int(gl_LocalInvocationID.x);

  // Lines of a split axis are the residues p, neighbours in memory when the
  // axis is the contiguous one; otherwise neighbouring lines are neighbours.
  const bool residues_fastest = ns0 > 1 && pc.elem_stride < pc.line_stride;
  const int fast_count = residues_fastest ? ns0 : pc.lines;
  const float fast_rcp = 1.0 / float(fast_count);
  const int unit = residues_fastest ? pc.elem_stride : pc.line_stride;  // between tile lines
  const int stride = ns0 * pc.elem_stride;                               // along a line
  // A contiguous line keeps its elements together in workgroup memory and its
  // butterflies on neighbouring invocations; a tile of strided lines
  // interleaves them, so that both memories see neighbouring accesses.
  const bool contiguous = stride == 1;
  const int cs = contiguous ? len : 1;
  const int ts = contiguous ? 1 : C;

  for (int tile = int(gl_WorkGroupID.x); tile < pc.tiles; tile += int(gl_NumWorkGroups.x)) {
    int f0;
    const int s0 = div_mod(tile * C, fast_count, fast_rcp, f0);
    const int line0 = residues_fastest ? s0 : f0;
    const int p0 = residues_fastest ? f0 : s0;
    const int base0 = line0 * pc.line_stride + p0 * pc.elem_stride;

    int ns = 1;
    for (int s = 0; s < pc.stages; ++s) {
      const int R = (pc.radices >> (4 * s)) & 15;
      const int m = exact_div(len, R);  // butterflies per line
      const int tstep = exact_div(n, ns0 * ns * R);
      const bool first = s == 0;
      const bool last = s == pc.stages - 1;
      const Factors factors = butterfly_factors(R, inverse);

      const int b = tid;
      const bool owns_butterfly = b < C * m;
      int c, j;
      if (contiguous) {
        c = div_mod(b, m, 1.0 / float(m), j);
      } else {
        j = div_mod(b, C, 1.0 / float(C), c);
      }
      int jn;
      const int jb = div_mod(j, ns, 1.0 / float(ns), jn);
      const int residue = p0 + (residues_fastest ? c : 0);
      const int t = (residue + ns0 * jn) * tstep;
      const int line_base = base0 + c * unit;  // in device memory
      const int tile_base = c * cs;             // in workgroup memory

      // Inputs in the radix pass's order: 0 as read, then 1, R - 1, 2, R - 2, ...
      Sums sums;
      if (owns_butterfly) {
        sums = butterfly_begin(first ? src.v[line_base + j * stride] : tile_data[tile_base + j * ts]);
        cplx held = cplx(0);
        for (int i = 0; i < R - 1; ++i) {
          const bool second = (i & 1) != 0;
          const int r = second ? R - 1 - (i >> 1) : 1 + (i >> 1);
          const int e = j + r * m;
          const cplx v = first ? src.v[line_base + e * stride] : tile_data[tile_base + e * ts];
          const cplx x = twiddled(v, twiddle(tw, r * t, inverse));
          if (second) {
            butterfly_pair(sums, factors, i >> 1, held, x);
          } else {
            held = x;
          }
        }
        if ((R & 1) == 0) butterfly_pair(sums, factors, (R - 1) >> 1, held, cplx(0));
      }
      // Every read of the stage before any write into the tile.
      if (!first && !last) barrier();

      if (owns_butterfly) {
        const int at = jb * ns * R + jn;
        cplx hi = cplx(0);
        for (int k = 0; k < R; ++k) {
          const int i = k - 1;
          const bool second = k > 0 && (i & 1) != 0;
          const int kk = k == 0 ? 0 : second ? R - 1 - (i >> 1) : 1 + (i >> 1);
          cplx y = hi;
          if (k == 0) {
            y = butterfly_first(sums);
          } else if (!second) {
            butterfly_next(sums, y, hi);
          }
          const int e = at + kk * ns;
          if (last) {
            const int g = line_base + e * stride;
            dst.v[g] = project_step(op, y, q, p, g);
          } else {
            tile_data[tile_base + e * ts] = y;
          }
        }
      }
      if (!last) barrier();
      ns *= R;
    }
    // The next tile's first stage writes over what this one's last stage read.
    barrier();
  }
}
