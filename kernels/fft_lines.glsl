// Several radix stages of a mixed-radix Stockham FFT in one dispatch. Each
// workgroup takes a tile of sub-lines, reads them once from device memory,
// runs the stages with the tile in workgroup memory, and writes it once.
//
// A sub-line is kLen points of an axis of n: after the passes before this one
// (their radices multiply to ns0) and before those after it (rest = n / (ns0
// kLen)), the stages here combine, for each line, residue p < ns0 and q < rest,
// the elements p + ns0 (q + rest t), t < kLen, and leave their results at
// p + ns0 (q kLen + k): an axis too long for one tile is split four-step
// fashion into passes with the twiddles between them folded into the stages.
// The host describes these addresses through the push block (tile_pass.h).
//
// Every stage reads all of its inputs into registers, waits for the whole
// workgroup, and only then writes, so one copy of the tile serves every stage.
// (Where registers held across a barrier live in memory, as on CPU
// implementations, the planner may hold a tile twice instead: stages then
// alternate between the copies and write as they go.) The butterflies are register DFTs with constant roots; the stage twiddles
// come from the plan's table, one load per power of two of the radix and the
// other powers as products of those.
#include "index_math.glsl"
#include "twiddle.glsl"
#include "register_dft.glsl"
#include "project_ops.glsl"
#include "tile_pass.h"

// Invocations per workgroup, and the shape of the pass (tile_pass.h).
// Everything a stage does is a constant of the pipeline, so each compiles to
// straight code.
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 1) const int kShape = 0;

const int kMask = (1 << VG_TILE_STAGE_BITS) - 1;
// The radix of stage s, 1 where there is no such stage.
#define STAGE_RADIX(s) (((kShape >> (VG_TILE_STAGE_BITS * (s))) & kMask) + 1)
const int kRadix0 = STAGE_RADIX(0);
const int kRadix1 = STAGE_RADIX(1);
const int kRadix2 = STAGE_RADIX(2);
const int kRadix3 = STAGE_RADIX(3);
const int kRadix4 = STAGE_RADIX(4);
const int kRadix5 = STAGE_RADIX(5);
const int kStages = (kRadix0 > 1 ? 1 : 0) + (kRadix1 > 1 ? 1 : 0) + (kRadix2 > 1 ? 1 : 0) +
                    (kRadix3 > 1 ? 1 : 0) + (kRadix4 > 1 ? 1 : 0) + (kRadix5 > 1 ? 1 : 0);
const int kLen = kRadix0 * kRadix1 * kRadix2 * kRadix3 * kRadix4 * kRadix5;
const int kTileLines = 1 << ((kShape >> VG_TILE_LINES_SHIFT) & 15);
// Two copies of the tile: stages alternate between them and write as they go.
const bool kTwoCopies = ((kShape >> VG_TILE_TWO_COPIES_SHIFT) & 1) != 0;
const int kTileElements = kLen * kTileLines;
const int kThreads = int(gl_WorkGroupSize.x);
// A pass of one stage reads and writes device memory only and has no tile.
const bool kOneStage = kStages == 1;

#define PUSH_ADDRESS(type, name) type name;
#define PUSH_INT(name) int name;
layout(push_constant, scalar) uniform PC { VG_LINES_PUSH(PUSH_ADDRESS, PUSH_INT) } pc;

shared cplx tile_data[kOneStage ? 1 : kTwoCopies ? 2 * kTileElements : kTileElements];

// The pass's addresses as main read them once from the push block, and where
// the tile is: sub-line c of the tile starts at in_base + c in0 in device
// memory (out_base + c out0 for what it writes), its twiddles at tw_base +
// c tw0, and lies at c cs + e ts in workgroup memory.
struct Tile {
  CBuf src;
  CBuf dst;
  CBuf tw;
  int in0, out0, tw0;
  int in_step, out_step, n_over_len;
  bool inverse;
  int op;
  ProjectRefs proj;
  bool contiguous;  // each sub-line contiguous in device memory
  int cs;
  int ts;
  int in_base;
  int out_base;
  int tw_base;
};

// Butterfly b of a stage: sub-line c and butterfly j of it. Contiguous
// sub-lines give neighbouring invocations neighbouring butterflies of one
// sub-line; otherwise neighbouring invocations take neighbouring sub-lines.
void locate(Tile tl, int b, int m, out int c, out int j) {
  if (tl.contiguous) {
    c = b / m;
    j = b - c * m;
  } else {
    j = b / kTileLines;
    c = b - j * kTileLines;
  }
}

// The outputs of butterfly b of a stage of radix R after stages of ns.
void store(Tile tl, int to, int b, const int m, const int R, const int ns, const bool to_device,
           cplx x[16]) {
  int c, j;
  locate(tl, b, m, c, j);
  const int first = (j / ns) * ns * R + j % ns;
  [[unroll]] for (int k = 0; k < R; ++k) {
    const int o = first + k * ns;
    if (to_device) {
      const int g = tl.out_base + c * tl.out0 + o * tl.out_step;
      tl.dst.v[g] = project_step(tl.op, x[k], tl.proj, g);
    } else {
      tile_data[to + c * tl.cs + o * tl.ts] = x[k];
    }
  }
}

// The outputs of butterfly b of a stage of radix R after stages of ns, read
// from device memory or from the tile at `from`.
void butterfly(Tile tl, int from, int b, const int m, const int R, const int ns,
               const bool from_device, out cplx x[16]) {
  int c, j;
  locate(tl, b, m, c, j);
  // Inputs j + r m, times the twiddles of the radix pass at this stage: table
  // entries for the powers of two, products of them for the rest.
  const int t = (tl.tw_base + c * tl.tw0 + (j % ns) * tl.n_over_len) * (kLen / (ns * R));
  const bool twiddled = ns > 1 || t != 0;
  cplx w[16];
  if (twiddled) {
    [[unroll]] for (int e = 1; e < R; e *= 2) w[e] = twiddle(tl.tw, e * t, tl.inverse);
    [[unroll]] for (int r = 3; r < R; ++r) {
      const int top = r >= 8 ? 8 : r >= 4 ? 4 : 2;
      if (r != top) w[r] = cmul(w[top], w[r - top]);
    }
  }
  [[unroll]] for (int r = 0; r < R; ++r) {
    const int e = j + r * m;
    x[r] = from_device ? tl.src.v[tl.in_base + c * tl.in0 + e * tl.in_step]
                       : tile_data[from + c * tl.cs + e * tl.ts];
    if (r > 0 && twiddled) x[r] = cmul(x[r], w[r]);
  }
  dft(R, x, tl.inverse);
}

// Stage s of radix R, after stages whose radices multiply to ns. Inputs come
// from device memory in the first stage and from the tile after it; outputs go
// to the tile, and to device memory in the last stage.
void stage(Tile tl, const int s, const int R, const int ns, const bool from_device,
           const bool to_device) {
  const int m = kLen / R;            // butterflies per sub-line
  const int count = kTileLines * m;  // butterflies per tile
  const int tid = int(gl_LocalInvocationID.x);
  // With two copies stage s reads copy s + 1 and writes copy s (mod 2). A
  // stage that reads or writes device memory never writes what it reads
  // either. Both write as they go.
  const int from = kTwoCopies ? ((s + 1) & 1) * kTileElements : 0;
  const int to = kTwoCopies ? (s & 1) * kTileElements : 0;
  if (kTwoCopies || from_device || to_device) {
    for (int b = tid; b < count; b += kThreads) {
      cplx x[16];
      butterfly(tl, from, b, m, R, ns, from_device, x);
      store(tl, to, b, m, R, ns, to_device, x);
    }
    return;
  }
  // One copy: every invocation holds its outputs until all have read.
  const int held = (count + kThreads - 1) / kThreads;
  cplx y[VG_TILE_MAX_BUTTERFLIES * 16];
  [[unroll]] for (int i = 0; i < held; ++i) {
    const int b = tid + i * kThreads;
    cplx x[16];
    if (b < count) butterfly(tl, from, b, m, R, ns, false, x);
    [[unroll]] for (int k = 0; k < R; ++k) y[i * 16 + k] = x[k];
  }
  barrier();
  [[unroll]] for (int i = 0; i < held; ++i) {
    const int b = tid + i * kThreads;
    if (b < count) {
      cplx x[16];
      [[unroll]] for (int k = 0; k < R; ++k) x[k] = y[i * 16 + k];
      store(tl, to, b, m, R, ns, false, x);
    }
  }
}

void main() {
  Tile tl;
  tl.src = pc.src;
  tl.dst = pc.dst;
  tl.tw = pc.tw;
  tl.in0 = pc.in0;
  tl.out0 = pc.out0;
  tl.tw0 = pc.tw0;
  tl.in_step = pc.in_step;
  tl.out_step = pc.out_step;
  tl.n_over_len = pc.n_over_len;
  tl.inverse = pc.inverse != 0;
  tl.op = pc.op;
  tl.proj = ProjectRefs(pc.weight, pc.known, pc.values);
  // A contiguous sub-line keeps its elements together in workgroup memory; a
  // tile of strided sub-lines interleaves them, so that both memories see
  // neighbouring accesses.
  tl.contiguous = tl.in_step == 1;
  tl.cs = tl.contiguous ? kLen : 1;
  tl.ts = tl.contiguous ? 1 : kTileLines;
  const float rcp0 = 1.0 / float(pc.count0);
  const float rcp1 = 1.0 / float(pc.count1);

  for (int tile = int(gl_WorkGroupID.x); tile < pc.tiles; tile += int(gl_NumWorkGroups.x)) {
    int i0, i1;
    const int i2 = div_mod(div_mod(tile * kTileLines, pc.count0, rcp0, i0), pc.count1, rcp1, i1);
    tl.in_base = i0 * pc.in0 + i1 * pc.in1 + i2 * pc.in2;
    tl.out_base = i0 * pc.out0 + i1 * pc.out1 + i2 * pc.out2;
    tl.tw_base = i0 * pc.tw0 + i1 * pc.tw1 + i2 * pc.tw2;

    // A pass of one stage writes device memory straight from its first stage.
    stage(tl, 0, kRadix0, 1, true, kOneStage);
    if (!kOneStage) {
      barrier();
      int ns = kRadix0;
      [[unroll]] for (int s = 1; s < kStages - 1; ++s) {
        const int radix = STAGE_RADIX(s);
        stage(tl, s, radix, ns, false, false);
        barrier();
        ns *= radix;
      }
      const int last = STAGE_RADIX(kStages - 1);
      stage(tl, kStages - 1, last, kLen / last, false, true);
      // The next tile's first stage writes where this one's last stage read.
      barrier();
    }
  }
}
