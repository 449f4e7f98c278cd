// One generated pass of a mixed-radix Stockham FFT as a compute shader: a
// workgroup takes one tile of sub-lines, reads it once from device memory,
// runs the pass's radix stages with the tile in workgroup memory and writes
// it once, applying the projection step (if any) as it writes.
//
// Every pass computes the forward transform. The inverse is the conjugate of
// the forward of the conjugate: the transform's first pass conjugates what
// it reads and its last pass what it writes when the dispatch's pushed word
// says inverse, so both directions share their pipelines (half the
// pipelines to build) at one multiply per element in those two passes.
#pragma once

#include <string>

#include "engine/passes.h"

namespace vg::gen {

// A real transform's fold, applied where its second axis's first pass reads:
// rows of `half` complex points (the packed real samples, or their row
// transforms) and rows of half + 1 (the half spectrum) are each other's
// unfolded form under one formula, the inverse's taken in the conjugated
// domain the inverse runs in. The pass is planned on the rows it writes;
// `widens` reads rows of half and writes rows of half + 1 (the forward),
// else the other way. Its table entries sit after the axis's own. The half
// spectrum's rows may be stored `pitch` apart, its columns beyond half + 1
// unused (written as zeros where a pass folds into them).
//
// A row pass that holds whole rows of pairs in workgroup memory can fold its
// results into the spectrum there, after its last stage (to_spectrum), so
// that the columns run as on complex data; it may unfold what it reads too
// (reads, not widens: a round trip).
struct RealFold {
  int half = 0;  // 0: no fold
  bool widens = false;
  int pitch = 0;  // 0: half + 1
  bool reads = true;  // folds as it reads
  bool to_spectrum = false;
  int spectrum_pitch() const { return pitch > 0 ? pitch : half + 1; }
  bool at_read() const { return half > 0 && reads; }
};

// What a generated pass is, beyond the planner's Pass: the axis length (its
// twiddle table's), precision, fused step, and whether it begins or ends
// the transform (and so conjugates its inputs or outputs for the inverse).
struct PassKernel {
  const Pass& pass;
  int n;
  bool fp32;
  FusedOp op;
  bool begins;
  bool ends;
  // A round trip over a whole axis in one pass: the stages run twice over
  // the tile, first in the direction first_inverse says, then `mid` is
  // applied to each element, then the other direction (both literals here:
  // begins and ends are false).
  bool round_trip = false;
  bool first_inverse = false;
  FusedOp mid = FusedOp::None;
  RealFold fold = {};
};

// The shader's GLSL text; the same kernel always gives the same text.
std::string pass_source(const PassKernel& k);
// A name that tells kernels apart (and names dumped sources): every value
// the text depends on, and nothing else.
std::string pass_name(const PassKernel& k);

}  // namespace vg::gen
