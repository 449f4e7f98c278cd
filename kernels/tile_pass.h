// What the planner and the tile kernel (fft_lines.glsl) both read: the layout
// of the pass's shape constant, the bound on the butterflies an invocation
// holds, and the push block field by field. Included by C++ and by GLSL, so
// only the preprocessor is used here.
#ifndef VORN_KERNELS_TILE_PASS_H
#define VORN_KERNELS_TILE_PASS_H

// Shape constant (specialization constant 1): the radix of stage s less one
// in bits [4s, 4s + 4) for up to six stages, first stage lowest, 0 where there
// is no stage; the log2 of the sub-lines per tile in bits 24-27; bit 28 set
// where the tile is held twice.
#define VG_TILE_STAGE_BITS 4
#define VG_TILE_MAX_STAGES 6
#define VG_TILE_LINES_SHIFT 24
#define VG_TILE_TWO_COPIES_SHIFT 28

// Butterflies one invocation holds in registers in one stage: every stage
// reads all of its inputs before it writes, so its values live in registers
// between its workgroup barrier and its writes.
#define VG_TILE_MAX_BUTTERFLIES 8

// The push block. A pass covers sub-lines of kLen points: sub-line number id
// (tile * lines-per-tile + c) splits into three indices, i0 = id mod count0
// (the one whose neighbours are neighbours in memory), i1 = (id / count0) mod
// count1 and i2 = id / (count0 count1). Sub-line (i0, i1, i2) reads element e
// at i0 in0 + i1 in1 + i2 in2 + e in_step, writes element k at
// i0 out0 + i1 out1 + i2 out2 + k out_step, and its twiddles start from
// i0 tw0 + i1 tw1 + i2 tw2. Stage twiddles step by n_over_len. op is the
// projection loop's step applied to what the last stage writes, with its
// inputs at weight, known and values (project_ops.glsl's ProjectRefs).
#define VG_LINES_PUSH(ADDRESS, INT) \
  ADDRESS(CBuf, src)                \
  ADDRESS(CBuf, dst)                \
  ADDRESS(CBuf, tw)                 \
  ADDRESS(RBuf, weight)             \
  ADDRESS(WBuf, known)              \
  ADDRESS(CBuf, values)             \
  INT(count0)                       \
  INT(count1)                       \
  INT(in0)                          \
  INT(in1)                          \
  INT(in2)                          \
  INT(out0)                         \
  INT(out1)                         \
  INT(out2)                         \
  INT(tw0)                          \
  INT(tw1)                          \
  INT(tw2)                          \
  INT(in_step)                      \
  INT(out_step)                     \
  INT(n_over_len)                   \
  INT(tiles)                        \
  INT(inverse)                      \
  INT(op)

#endif
