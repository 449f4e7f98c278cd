// Several radix stages of a mixed-radix Stockham FFT in one dispatch. Each
// workgroup takes a tile of lines, loads them once, runs the stages with the
// tile in workgroup memory, and writes the tile once. A line here may be a
// sub-line of a longer axis: after outer passes whose radices multiply to ns0,
// the remaining stages only ever combine the elements p, p + ns0, p + 2 ns0, ...
// of a line, so each such residue p is a line of its own, n / ns0 long.
//
// The twiddle indices are those of the radix pass, stage for stage; the
// butterflies are register DFTs of up to 16 points with constant roots. The
// last stage may apply one element-wise step of the projection loop to what it
// writes.
//
// Tiles are shaped so that neighbouring invocations touch neighbouring device
// addresses: along a contiguous line, or across a tile of adjacent lines.
#include "index_math.glsl"
#include "twiddle.glsl"
#include "register_dft.glsl"
#include "project_ops.glsl"

// Invocations per workgroup, and the shape of the pass: 4 bits per stage for
// its radix less one (0 for no stage), first stage lowest, for up to six
// stages; bits 24-27 the log2 of the lines per tile; bits 28-29 the step of
// the projection loop the last stage applies (project_step's op). Everything
// a stage does is a constant of the pipeline, so each compiles to straight code.
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 1) const int kShape = 0;

const int kCode0 = kShape & 15;
const int kCode1 = (kShape >> 4) & 15;
const int kCode2 = (kShape >> 8) & 15;
const int kCode3 = (kShape >> 12) & 15;
const int kCode4 = (kShape >> 16) & 15;
const int kCode5 = (kShape >> 20) & 15;
const int kRadix0 = kCode0 + 1;
const int kRadix1 = kCode1 + 1;
const int kRadix2 = kCode2 + 1;
const int kRadix3 = kCode3 + 1;
const int kRadix4 = kCode4 + 1;
const int kRadix5 = kCode5 + 1;
const int kStages = (kCode0 != 0 ? 1 : 0) + (kCode1 != 0 ? 1 : 0) + (kCode2 != 0 ? 1 : 0) +
                    (kCode3 != 0 ? 1 : 0) + (kCode4 != 0 ? 1 : 0) + (kCode5 != 0 ? 1 : 0);
const int kLen = kRadix0 * kRadix1 * kRadix2 * kRadix3 * kRadix4 * kRadix5;
const int kTileLines = 1 << ((kShape >> 24) & 15);
const int kOp = (kShape >> 28) & 3;
const int kTileElements = kLen * kTileLines;
// A pass of one stage reads and writes device memory only and has no tile.
const bool kOneStage = kStages == 1;
const int kLastRadix = kStages == 6 ? kRadix5 : kStages == 5 ? kRadix4 : kStages == 4 ? kRadix3
                     : kStages == 3 ? kRadix2 : kStages == 2 ? kRadix1 : kRadix0;

layout(push_constant, scalar) uniform PC {
  CBuf src;
  CBuf dst;
  CBuf tw;
  ProjectRefs proj; // what the projection step reads (op != 0)
  int n;            // axis length: the twiddle table has n entries
  int ns0;          // product of the radices of the passes before this one
  int lines;        // lines of the axis
  int line_stride;
  int elem_stride;
  int inverse;
  int tiles;        // tiles in all
  int pad;
} pc;

shared cplx tile_data[kOneStage ? 1 : 2 * kTileElements];

// Where a tile is, and how its lines lie in both memories.
struct Tile {
  int base;         // device index of element 0 of line 0
  int p0;           // residue of line 0
  bool residues_fastest;
  int unit;         // device distance between neighbouring lines of the tile
  int stride;       // device distance along a line
  bool contiguous;  // lines contiguous in device memory
  int cs;           // workgroup-memory distance between lines
  int ts;           // workgroup-memory distance along a line
};

// Input e of a line, times twiddle entry tt (entry 0 is (1, 0) and is skipped).
cplx stage_input(Tile tl, bool from_device, int at, int line_base, int e, int tt, bool inverse) {
  const cplx x = from_device ? pc.src.v[line_base + e * tl.stride] : tile_data[at + e * tl.ts];
  return tt == 0 ? x : twiddled(x, twiddle(pc.tw, tt, inverse));
}

void stage_output(Tile tl, bool to_device, int at, int line_base, int e, cplx y) {
  if (to_device) {
    const int g = line_base + e * tl.stride;
    pc.dst.v[g] = project_step(kOp, y, pc.proj, g);
  } else {
    tile_data[at + e * tl.ts] = y;
  }
}

// One stage of radix R over the tile, every invocation taking its share of the
// butterflies. Stages alternate between the halves of the tile memory, so none
// writes what another invocation may still have to read.
void stage(Tile tl, const int s, const int R, const int ns, const bool from_device,
           const bool to_device) {
  const int C = kTileLines;
  const int ns0 = pc.ns0;
  const bool inverse = pc.inverse != 0;
  const int m = kLen / R;  // butterflies per line
  const int tstep = exact_div(pc.n, ns0 * ns * R);
  const int from = ((s + 1) & 1) * kTileElements;
  const int to = (s & 1) * kTileElements;
  const Factors factors = butterfly_factors(R, inverse);

  for (int b = int(gl_LocalInvocationID.x); b < C * m; b += int(gl_WorkGroupSize.x)) {
    int c, j;
    if (tl.contiguous) {
      c = b / m;
      j = b - c * m;
    } else {
      j = b / C;
      c = b - j * C;
    }
    const int jb = j / ns;
    const int jn = j - jb * ns;
    const int residue = tl.p0 + (tl.residues_fastest ? c : 0);
    const int t = (residue + ns0 * jn) * tstep;
    const int line_base = tl.base + c * tl.unit;  // in device memory
    const int in_at = from + c * tl.cs;           // in workgroup memory
    const int out_at = to + c * tl.cs;
    const int first_out = jb * ns * R + jn;

#define IN(r) stage_input(tl, from_device, in_at, line_base, j + (r) * m, (r) * t, inverse)
#define OUT(k, y) stage_output(tl, to_device, out_at, line_base, first_out + (k) * ns, y)
    if (R == 16) {
      cplx x0 = IN(0), x1 = IN(1), x2 = IN(2), x3 = IN(3), x4 = IN(4), x5 = IN(5), x6 = IN(6),
           x7 = IN(7), x8 = IN(8), x9 = IN(9), x10 = IN(10), x11 = IN(11), x12 = IN(12),
           x13 = IN(13), x14 = IN(14), x15 = IN(15);
      dft16(x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15, inverse);
      OUT(0, x0); OUT(1, x4); OUT(2, x8); OUT(3, x12); OUT(4, x1); OUT(5, x5); OUT(6, x9);
      OUT(7, x13); OUT(8, x2); OUT(9, x6); OUT(10, x10); OUT(11, x14); OUT(12, x3);
      OUT(13, x7); OUT(14, x11); OUT(15, x15);
    } else if (R == 8) {
      cplx x0 = IN(0), x1 = IN(1), x2 = IN(2), x3 = IN(3), x4 = IN(4), x5 = IN(5), x6 = IN(6),
           x7 = IN(7);
      dft8(x0, x1, x2, x3, x4, x5, x6, x7, inverse);
      OUT(0, x0); OUT(1, x2); OUT(2, x4); OUT(3, x6); OUT(4, x1); OUT(5, x3); OUT(6, x5);
      OUT(7, x7);
    } else {
      // Radices up to 7: the radix pass's butterfly, inputs in its order 0,
      // then 1, R - 1, 2, R - 2, ..., outputs likewise.
      Sums sums = butterfly_begin(IN(0));
      cplx held = cplx(0);
      [[unroll]] for (int i = 0; i < R - 1; ++i) {
        const bool second = (i & 1) != 0;
        const int r = second ? R - 1 - (i >> 1) : 1 + (i >> 1);
        const cplx x = IN(r);
        if (second) {
          butterfly_pair(sums, factors, i >> 1, held, x);
        } else {
          held = x;
        }
      }
      if ((R & 1) == 0) butterfly_pair(sums, factors, (R - 1) >> 1, held, cplx(0));
      OUT(0, butterfly_first(sums));
      cplx hi = cplx(0);
      [[unroll]] for (int i = 0; i < R - 1; ++i) {
        const bool second = (i & 1) != 0;
        const int k = second ? R - 1 - (i >> 1) : 1 + (i >> 1);
        cplx y = hi;
        if (!second) butterfly_next(sums, y, hi);
        OUT(k, y);
      }
    }
#undef IN
#undef OUT
  }
}

void main() {
  const int ns0 = pc.ns0;
  Tile tl;
  // Lines of a split axis are the residues p, neighbours in memory when the
  // axis is the contiguous one; otherwise neighbouring lines are neighbours.
  tl.residues_fastest = ns0 > 1 && pc.elem_stride < pc.line_stride;
  const int fast_count = tl.residues_fastest ? ns0 : pc.lines;
  const float fast_rcp = 1.0 / float(fast_count);
  tl.unit = tl.residues_fastest ? pc.elem_stride : pc.line_stride;
  tl.stride = ns0 * pc.elem_stride;
  // A contiguous line keeps its elements together in workgroup memory and its
  // butterflies on neighbouring invocations; a tile of strided lines
  // interleaves them, so that both memories see neighbouring accesses.
  tl.contiguous = tl.stride == 1;
  tl.cs = tl.contiguous ? kLen : 1;
  tl.ts = tl.contiguous ? 1 : kTileLines;

  for (int tile = int(gl_WorkGroupID.x); tile < pc.tiles; tile += int(gl_NumWorkGroups.x)) {
    int f0;
    const int s0 = div_mod(tile * kTileLines, fast_count, fast_rcp, f0);
    const int line0 = tl.residues_fastest ? s0 : f0;
    tl.p0 = tl.residues_fastest ? f0 : s0;
    tl.base = line0 * pc.line_stride + tl.p0 * pc.elem_stride;

    // A pass of one stage writes device memory straight from its first stage.
    stage(tl, 0, kRadix0, 1, true, kOneStage);
    if (!kOneStage) {
      barrier();
      int ns = kRadix0;
      [[unroll]] for (int s = 1; s < kStages - 1; ++s) {
        const int radix = ((kShape >> (4 * s)) & 15) + 1;
        stage(tl, s, radix, ns, false, false);
        barrier();
        ns *= radix;
      }
      stage(tl, kStages - 1, kLastRadix, kLen / kLastRadix, false, true);
      // The next tile's first stage writes where this one's last stage read.
      barrier();
    }
  }
}
