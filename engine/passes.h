// The choice of passes for one axis of a transform: per-radix passes through
// device memory (the embedded radix kernel), or generated passes that run
// several radix stages on a tile of sub-lines in workgroup memory. Everything
// that decides which kernel runs, and why, lives here.
#pragma once

#include <cstdint>
#include <vector>

namespace gx {
struct Device;
}

namespace vg {

// VORN_GPU_FFT_PASSES, read once per process at the first transform (another
// thread's setenv can't race a transform's getenv): "radix" forces one pass
// per radix, "tiles" the generated passes; "auto", unset or any other value
// lets the planner choose: generated passes wherever the arrays fit a storage
// buffer binding, per-radix passes through buffer addresses beyond.
enum class PassMode { Auto, Radix, Tiles };
PassMode pass_mode();
// The mode a value of VORN_GPU_FFT_PASSES names (nullptr: unset).
PassMode parse_pass_mode(const char* value);
// Replaces the process's pass mode (the bench compares both paths in one run).
void set_pass_mode(PassMode mode);
// Plans every later run as on a GPU whatever the device (tests run the GPU
// configuration of the generated passes on a CPU implementation).
void plan_as_gpu(bool on);
// Caps the largest storage binding every later run plans with (0: the
// device's own), so that tests split stacks into pieces on any device.
void cap_storage_range(uint64_t bytes);

// What the planner needs to know of the device.
struct PassLimits {
  uint32_t shared_bytes = 0;   // workgroup memory per workgroup
  uint32_t invocations = 0;    // invocations per workgroup (x dimension)
  bool cpu_device = false;
  uint64_t storage_range = UINT64_MAX;  // largest storage buffer binding, bytes
};
PassLimits pass_limits(const gx::Device& device);

// How a generated pass finds its sub-lines in memory: the three indices of a
// sub-line (line, residue of the earlier passes, block of the later passes)
// ordered so that index 0 has neighbours in memory, with their counts and
// their strides in elements. Sub-line (line, residue p < ns0, block q < rest)
// reads element t at p + ns0 (q + rest t) and writes output k at
// p + ns0 (q len + k): a long axis splits four-step fashion, the twiddles
// between its passes folded into the stages. The images of a stack are a
// fourth index, never a tile's: each image's sub-lines sit image_stride
// further on, in and out, with the same twiddles.
struct SubLines {
  int count[3] = {1, 1, 1};
  int in[3] = {0, 0, 0};   // where a sub-line's inputs start
  int out[3] = {0, 0, 0};  // where its outputs start
  int tw[3] = {0, 0, 0};   // where its twiddles start
  int in_step = 1;         // between its inputs
  int out_step = 1;        // between its outputs
  int n_over_len = 1;      // step of the stage twiddles
  int images = 1;
  int image_stride = 0;
};

// Element-wise steps of the projection loop that the last pass of a
// transform can apply to what it writes: the spectral weight, the constraint
// on known samples (and, ConstrainReal, a zero imaginary part for the
// others), or MakeReal alone where no sample is known. ConstrainPacked is
// the constraint on real samples held in pairs as complex values (a real
// transform's rows), each part known or not on its own.
enum class FusedOp : int32_t {
  None = 0,
  Weight = 1,
  Constrain = 2,
  ConstrainReal = 3,
  MakeReal = 4,
  ConstrainPacked = 5
};

struct Pass {
  bool generated = false;    // a generated pass rather than one embedded radix pass
  std::vector<int> radices;  // one entry for a radix pass; the stages of a generated pass
  int ns = 1;                // product of the radices of the axis's earlier passes
  int len = 0;               // product of radices: the sub-lines of a generated pass are this long
  int tile = 1;              // sub-lines per workgroup (generated pass)
  int tiles = 0;             // tiles in all, one per workgroup (generated pass)
  int threads = 256;         // invocations per workgroup
  unsigned groups = 1;       // workgroups dispatched along x
  unsigned groups_y = 1;     // rows of such workgroups (a grid beyond 65535 tiles)
  SubLines sub;              // generated pass
};

// One axis: n points on each of `lines` lines of each of `images` images,
// strides in elements.
struct AxisShape {
  int n;
  int lines;
  int line_stride;
  int elem_stride;
  int images = 1;
  int image_stride = 0;
};

// The axes of a stack of nx x ny arrays stored row after row, one array
// after the other. Where an image's lines continue into the next image's
// (the rows; the columns of nx = 1) the stack is just more lines.
AxisShape row_axis(int nx, int ny, int images = 1);
AxisShape column_axis(int nx, int ny, int images = 1);

// The passes for an axis, first first; empty for n < 2 or an unsupported n.
// Generated passes split an axis where the device's measured costs say so
// (pass_cost), with tiles of strided sub-lines as wide as pays.
std::vector<Pass> plan_axis(const AxisShape& axis, bool fp32, const PassLimits& limits,
                            PassMode mode);

// The one pass a round trip over the whole axis takes (the forward and the
// inverse in one dispatch, as the projection loop runs them): the planned
// pass where there is one, else one of the whole axis where it fits; false
// when neither.
bool round_trip_pass(const AxisShape& axis, bool fp32, const PassLimits& limits,
                     const std::vector<Pass>& planned, Pass& trip);

// The passes of both axes of the transforms of a stack of `images` nx x ny
// arrays (none for an axis of length 1).
struct TransformPasses {
  std::vector<Pass> rows;
  std::vector<Pass> columns;
};
TransformPasses plan_transform(int nx, int ny, bool fp32, const PassLimits& limits, PassMode mode,
                               int images = 1);

// The passes of the real transforms of a stack of nx x ny real arrays (nx
// even): rows of nx / 2 complex points, each the row's samples taken in
// pairs, and columns of the half spectrum, nx / 2 + 1 wide.
TransformPasses plan_real_transform(int nx, int ny, bool fp32, const PassLimits& limits,
                                    PassMode mode, int images = 1, int pitch = 0);
// The row stride of the half spectrum a real projection loop keeps on the
// device: nx / 2 + 1, or a little more where that lets the columns' round
// trip take wider tiles for less (a sixteenth more columns at most).
int real_spectrum_pitch(int nx, int ny, bool fp32, const PassLimits& limits);
// Whether the fold between a real transform's axes can run where the second
// axis's first pass reads, in either direction: both axes run, and the
// first pass of each is a generated one.
bool real_fold_fits(const TransformPasses& passes);
// Whether a row pass holds whole rows of `points` in workgroup memory (and
// so can fold there): a generated pass of the whole row in several stages.
bool holds_whole_rows(const Pass& pass, int points);

// Bytes one pass over the axis moves through device memory: every element read
// and written once, and the twiddle table read once (its repeated reads are
// served by caches).
uint64_t pass_bytes(const AxisShape& axis, bool fp32);

// What one 2-D transform of nx x ny moves: its dispatches, the bytes its
// passes move through device memory, and the bytes the caller's array crosses
// between host and device (in once and out once).
struct TransformTraffic {
  int dispatches = 0;
  uint64_t pass_bytes = 0;
  uint64_t transfer_bytes = 0;
};
TransformTraffic fft2d_traffic(int nx, int ny, bool fp32, const PassLimits& limits, PassMode mode);

}  // namespace vg
