// The choice of passes for one axis of a transform: per-radix passes through
// device memory, or passes that run several radix stages on tiles of lines in
// workgroup memory. Everything that decides which kernel runs lives here.
#pragma once

#include <cstdint>
#include <vector>

namespace gx {
struct Device;
}

namespace vg {

// VORN_GPU_FFT_PASSES, read once per process at the first transform (another
// thread's setenv can't race a transform's getenv): "radix" forces one pass
// per radix, "tiles" the tile passes; "auto", unset or any other value lets
// the planner choose: tile passes on GPUs, and on CPU implementations for
// arrays of 2^18 elements or more (smaller calls do not earn back the build of
// their tile pipelines there).
enum class PassMode { Auto, Radix, Tiles };
PassMode pass_mode();
// The mode a value of VORN_GPU_FFT_PASSES names (nullptr: unset).
PassMode parse_pass_mode(const char* value);
// Replaces the process's pass mode (the bench compares both paths in one run).
void set_pass_mode(PassMode mode);
// Plans every later run as on a GPU whatever the device (tests run the GPU
// configuration of the tile passes on a CPU implementation).
void plan_as_gpu(bool on);

// What the planner needs to know of the device.
struct PassLimits {
  uint32_t shared_bytes = 0;   // workgroup memory per workgroup
  uint32_t invocations = 0;    // invocations per workgroup (x dimension)
  bool cpu_device = false;
};
PassLimits pass_limits(const gx::Device& device);

// How a tile pass finds its sub-lines in memory: the three indices of a
// sub-line (line, residue of the earlier passes, block of the later passes)
// ordered so that index 0 has neighbours in memory, with their counts and
// their strides in elements (kernels/tile_pass.h reads them in this form).
struct SubLines {
  int count[3] = {1, 1, 1};
  int in[3] = {0, 0, 0};   // where a sub-line's inputs start
  int out[3] = {0, 0, 0};  // where its outputs start
  int tw[3] = {0, 0, 0};   // where its twiddles start
  int in_step = 1;         // between its inputs
  int out_step = 1;        // between its outputs
  int n_over_len = 1;      // step of the stage twiddles
};

struct Pass {
  bool lines = false;        // a tile pass (fft_lines) rather than one radix pass (fft_radix)
  std::vector<int> radices;  // one entry for a radix pass; the stages of a tile pass
  int ns = 1;                // product of the radices of the axis's earlier passes
  int len = 0;               // product of radices: the sub-lines of a tile pass are this long
  int tile = 1;              // sub-lines per workgroup (tile pass)
  bool two_copies = false;   // the tile is held twice in workgroup memory (tile pass)
  int tiles = 0;             // tiles in all (tile pass)
  int threads = 256;         // invocations per workgroup
  unsigned groups = 1;       // workgroups dispatched
  SubLines sub;              // tile pass
};

// One axis: n points on each of `lines` lines, strides in elements.
struct AxisShape {
  int n;
  int lines;
  int line_stride;
  int elem_stride;
};

// The axes of an nx x ny array stored row after row.
AxisShape row_axis(int nx, int ny);
AxisShape column_axis(int nx, int ny);

// The passes for an axis, first first; empty for n < 2 or an unsupported n.
// Tile passes split an axis into as few passes as fit workgroup memory, with
// tiles of strided sub-lines wide enough to fill a memory transaction.
std::vector<Pass> plan_axis(const AxisShape& axis, bool fp32, const PassLimits& limits,
                            PassMode mode);

// The passes of both axes of an nx x ny transform (none for an axis of length 1).
struct TransformPasses {
  std::vector<Pass> rows;
  std::vector<Pass> columns;
};
TransformPasses plan_transform(int nx, int ny, bool fp32, const PassLimits& limits, PassMode mode);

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
