// FFT engine of libvorn_gpu_vulkan: factorization, the cached plan, the 2-D
// transform, the projection loop and the self test. Internal to the library.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/generator/pass_kernel.h"
#include "engine/passes.h"
#include "runtime/vk_runtime.h"

namespace vg {

// Kernels index with signed 32-bit integers; this many elements keep every
// index and every index plus one grid step (65535 * 256) below 2^31.
constexpr uint64_t kMaxElements = 2130706688ull;

// Radices of the passes for an axis of length n, first pass first; empty when
// n < 2 or n has a prime factor above 7.
std::vector<int> factor(int n);

// Per-thread last error.
void set_error(int code, const std::string& text);
void clear_error();
int last_error_code();
const std::string& last_error_text();

// Registers the embedded kernels once.
void register_kernels();
// Registers the embedded kernels once, then returns the device.
gx::Device& dev();

// The work buffers hold `images` arrays of nx x ny, the passes transform them
// all at once: one for a single transform, a stack's piece for a stack.
struct Plan {
  int nx = 0;
  int ny = 0;
  int images = 1;
  bool fp32 = false;
  // A real transform's plan: nx real samples a row, transformed as rows of
  // nx / 2 complex points and columns of the nx / 2 + 1 wide half spectrum.
  bool real = false;
  int pitch = 0;  // a real plan's half-spectrum row stride; 0: nx / 2 + 1
  gx::Device* device = nullptr;  // where the buffers live; set with the first one
  gx::Buffer buf_a;
  gx::Buffer buf_b;
  gx::Buffer tw_x;
  gx::Buffer tw_y;
  // The projection loop's inputs, made by its first call that needs them: the
  // weights (one real per element), the known-sample markers (one bit each),
  // the caller's mask bytes and the known values.
  gx::Buffer buf_weight;
  gx::Buffer buf_known;
  gx::Buffer buf_mask;
  gx::Buffer buf_values;
  std::vector<float> host;
  // Double-precision results too large for one staging chunk, read back
  // whole before any of them reaches the caller.
  std::vector<double> readback;
  // The transform's passes as last planned, and for which mode and device
  // class (-1: not yet): planning searches the splits of both axes.
  TransformPasses passes;
  int passes_for = -1;

  Plan(int nx, int ny, int images, bool fp32, bool real = false, int pitch = 0)
      : nx(nx), ny(ny), images(images), fp32(fp32), real(real), pitch(pitch) {}
  // Complex points of a row the row passes transform, and of a row of the
  // spectrum the column passes transform.
  int row_points() const { return real ? nx / 2 : nx; }
  int spectrum_width() const { return !real ? nx : pitch > 0 ? pitch : nx / 2 + 1; }
  // A real plan's fold from rows of pairs to the half spectrum (widens) or
  // back where a pass reads, and that of a row pass holding whole rows.
  gen::RealFold fold(bool widens) const { return {nx / 2, widens, pitch}; }
  gen::RealFold row_fold(bool from_spectrum, bool to_spectrum) const {
    return {nx / 2, false, pitch, from_spectrum, to_spectrum};
  }
  ~Plan();  // releases the buffers; never throws
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
};

// What one transform or projection run works with: valid while it holds the
// engine lock.
struct Session {
  gx::Device& device;
  int precision;  // the effective precision, decided once for the whole run
  Plan& plan;     // for the run's shape, in that precision
  gx::Stream& stream;
};

// Takes the engine lock, decides the precision, brings the stream and the plan
// for a stack of `count` nx x ny arrays up to date (its images_per_piece) and
// runs work with them. After a lost device everything built on it goes
// (stream, plan, device), so that the next run starts on a new one. `real`
// asks for a real transform's plan, given where its fold can run on the
// device (real_fold_fits); else the plan is the complex one (work tells by
// plan.real).
// `padded` lets a real plan's half spectrum take a wider pitch
// (real_spectrum_pitch), for work that keeps it on the device.
void with_session(int nx, int ny, int count, const std::function<void(Session&)>& work,
                  bool real = false, bool padded = false);

// How many of a stack's `count` nx x ny arrays one plan takes at once: as
// many as the kernels' indices, the largest storage binding and half the
// device's memory (for the two work buffers) allow, in pieces of equal size
// but the last. 1 where one array alone exceeds the binding.
int images_per_piece(gx::Device& device, int nx, int ny, int count, bool fp32, bool real = false);

// A new plan with its work buffers (for `images` arrays) and both twiddle
// tables, made and uploaded through stream.
std::unique_ptr<Plan> make_plan(gx::Stream& stream, int nx, int ny, int images, bool fp32,
                                bool real = false, int pitch = 0);
// Whether a real transform of this shape takes real passes on this device in
// the process's pass mode (else it goes through the complex transform).
bool real_plan_fits(const gx::Device& device, int nx, int ny, bool fp32);

// The passes of the plan's transform on this device in the process's pass
// mode, planned once per plan (again after the mode or the device class changed).
const TransformPasses& planned_passes(Plan& plan, const gx::Device& device);

// Host twiddle table for length n: (cos, sin) of -2*pi*k/n, k = 0..n-1.
std::vector<double> twiddle_table(int n);
// The table of n, then for a real fold of rows of `fold_half` (0: none) the
// first `fold_entries` entries of the table of 2 fold_half: fold_half + 1,
// or a wider half spectrum's pitch, whose unused columns read entries too.
void upload_twiddles(gx::Stream& stream, gx::Buffer& tw, int n, bool fp32, int fold_half = 0,
                     int fold_entries = 0);

// Kernel indices, the positions in the registered kernel tables.
constexpr int kKernelRadix = 0;
constexpr int kKernelProject = 1;
// Not a table index: the label of generated passes in dispatch timings.
constexpr int kKernelGenerated = 2;

// Radix-pass push constants, byte for byte as the kernel reads them.
struct RadixPush {
  uint64_t src;
  uint64_t dst;
  uint64_t tw;
  int32_t n;
  int32_t radix;
  int32_t ns;
  int32_t lines;
  int32_t line_stride;
  int32_t elem_stride;
  int32_t inverse;
  int32_t pad;
};
static_assert(sizeof(RadixPush) == 56, "radix push block is 56 bytes");

// Where the projection loop's element-wise steps find their inputs, as the
// ProjectRefs of kernels/project_ops.glsl: every push block of a kernel that
// applies a step holds one.
struct ProjectRefs {
  uint64_t weight;  // one real per element
  uint64_t known;   // one bit per element, 32 to a word
  uint64_t values;  // the known values, complex (0 before a call with a mask)
};
static_assert(sizeof(ProjectRefs) == 24, "projection references are 24 bytes");
ProjectRefs project_refs(const Plan& plan);

// Projection-kernel push constants and modes. The scale is a real of the
// kernel's precision, in the first bytes of its slot.
enum class ProjectMode : int32_t { Weight = 0, Constrain = 1, SetUp = 2 };
union PushReal {
  double fp64;
  float fp32;
};
struct ProjectPush {
  uint64_t z;
  ProjectRefs refs;
  uint64_t mask;   // SetUp: the mask bytes
  int32_t n;
  ProjectMode mode;
  int32_t real;    // Constrain: unknown samples made real
  int32_t masked;  // SetUp: a mask was given
  PushReal scale;  // SetUp: the weights' factor
};
static_assert(sizeof(ProjectPush) == 64, "projection push block is 64 bytes");

// Caller's doubles to a buffer of count reals of the plan's precision,
// converting through the plan's float scratch in single precision.
void upload_reals(gx::Stream& stream, Plan& plan, const gx::Buffer& dst, const double* src,
                  size_t count, const char* label);
// Caller's complex doubles of `images` nx x ny arrays to and from the start
// of a work buffer, converting through the plan's float scratch in single
// precision. Download multiplies by scale (skipped in double precision when
// it is 1.0) and writes dst only once everything was read back, so that a
// failure leaves it unchanged.
void upload_complex(gx::Stream& stream, Plan& plan, const gx::Buffer& dst, const double* src,
                    int images, const char* label);
void download_complex(gx::Stream& stream, Plan& plan, const gx::Buffer& src, double* dst,
                      int images, double scale, const char* label);
// download_complex of count reals.
void download_reals(gx::Stream& stream, Plan& plan, const gx::Buffer& src, double* dst,
                    size_t count, double scale, const char* label);
// A real plan's samples where the caller holds them as complex values: the
// real parts of count complex doubles up to a buffer of count reals, and
// count reals back as complex doubles of zero imaginary part (dst written
// only once all of them were read back).
void upload_real_parts(gx::Stream& stream, Plan& plan, const gx::Buffer& dst, const double* src,
                       size_t count, const char* label);
void download_as_complex(gx::Stream& stream, Plan& plan, const gx::Buffer& src, double* dst,
                         size_t count, const char* label);
// Element-wise host work over [0, count): large arrays split across a few
// threads (the conversions and scaling run at memory speed, which one core
// does not reach), small ones, and any split that cannot start its threads,
// on the calling thread.
void host_loop(size_t count, const std::function<void(size_t begin, size_t end)>& body);

// Workgroups covering `items` work items of 256, clamped to [1, 65535].
unsigned workgroups_for(int64_t items);

// What recording passes did: the dispatches, and whether the last one applied
// the requested element-wise step.
struct Recorded {
  int dispatches = 0;
  bool fused = false;
};

// Where an axis's passes sit in a transform: whether they begin or end it
// (there generated passes conjugate for the inverse), and the step its last
// pass applies when that is a generated pass (None: none).
struct AxisRole {
  bool begins = true;
  bool ends = true;
  FusedOp last_op = FusedOp::None;
  gen::RealFold fold = {};  // the first pass's
};
// The step a generated pass applies for op: without known samples (no mask
// given) the constraint keeps every value, or only zeroes imaginary parts.
FusedOp generated_step(const Plan& plan, FusedOp op);
// Records one generated pass from cur to other (then swapped), its direction
// word `inverse`, with the plan's buffers its steps read.
void record_generated(gx::Stream& stream, const Plan& plan, const gen::PassKernel& kernel,
                      gx::Buffer*& cur, gx::Buffer*& other, const gx::Buffer& tw, bool inverse);
// Records the planned passes of one axis.
Recorded record_axis(gx::Stream& stream, const Plan& plan, const AxisShape& axis,
                     const std::vector<Pass>& passes, gx::Buffer*& cur, gx::Buffer*& other,
                     const gx::Buffer& tw, bool inverse, AxisRole role = {});
// The passes of a plan-shaped transform as planned once for its run (rows,
// then columns); last_op as AxisRole's, for the transform's last pass.
Recorded record_fft2d(gx::Stream& stream, Plan& plan, const TransformPasses& passes,
                      gx::Buffer*& cur, gx::Buffer*& other, bool inverse,
                      FusedOp last_op = FusedOp::None);
// Argument rules shared by the transforms.
bool unsupported_shape(int nx, int ny);
bool too_many_elements(int nx, int ny);
// Whether count arrays of nx x ny exceed what one caller's array can hold.
bool too_large_stack(int nx, int ny, int count);
int fft2d(int nx, int ny, bool inverse, double* data);
int fft2d_many(int nx, int ny, int count, bool inverse, double* data);
// The real transforms: count real nx x ny arrays to their half spectra of
// nx / 2 + 1 x ny, and back.
int rfft2d(int nx, int ny, int count, const double* in, double* out);
int irfft2d(int nx, int ny, int count, const double* in, double* out);
// A failure of a stack after `done` images, as the stack's calls report it.
[[noreturn]] void rethrow_with_progress(const std::exception& e, const char* who, int done);
// The transforms of `images` arrays at data (at most the plan's) in a session
// of their shape, in one submission; `who` names the call in errors.
void run_fft2d(Session& s, bool inverse, double* data, int images = 1, const char* who = "vg_fft2d");
// Dispatches one submission of the projection loop may hold: a run of any
// length keeps its recording small, and no submission keeps a GPU busy for
// long enough to trip a display watchdog.
constexpr int kMaxDispatchesPerSubmit = 64;
int fft_project(int nx, int ny, int iters, int flags, double* z, const double* window,
                const double* z0, const unsigned char* mask);
int self_test(char* name, int name_size, double* memory_gb);

// Self-test signal (240 doubles) and its host DFT (240 doubles), 12 x 10.
constexpr int kTestNx = 12;
constexpr int kTestNy = 10;
std::vector<double> self_test_signal();
std::vector<double> self_test_reference(const std::vector<double>& signal);

}  // namespace vg
