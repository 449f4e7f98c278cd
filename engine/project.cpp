// Alternating projections: forward transform, spectral weights, inverse
// transform, constraints; the iterations in as few submissions as their bound
// allows. Where the data stays real the loop runs on real transforms: the
// weights on the half spectrum, the constraint on the real samples.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "engine/passes.h"
#include "runtime/host_threads.h"

namespace vg {

namespace {

void ensure_buffer(gx::Device& device, gx::Buffer& buf, uint64_t bytes, const char* label) {
  if (buf.address == 0) buf = gx::create_buffer(device, bytes, gx::MemKind::DeviceLocal, label);
}

// One dispatch of the projection kernel over the plan's elements.
int dispatch_project(gx::Stream& stream, const Plan& plan, ProjectPush push) {
  push.refs = project_refs(plan);
  push.n = plan.nx * plan.ny;
  stream.dispatch_raw(kKernelProject, &push, sizeof push, workgroups_for(push.n), 1, 0, 0);
  stream.barrier();
  return 1;
}

int dispatch_step(gx::Stream& stream, const Plan& plan, const gx::Buffer& z, ProjectMode mode,
                  bool real) {
  ProjectPush push{};
  push.z = z.address;
  push.mode = mode;
  push.real = real ? 1 : 0;
  return dispatch_project(stream, plan, push);
}

// The device side of the caller's inputs, made once per plan: the weights and
// markers by the first call, the mask bytes and known values by the first
// with a mask (a real plan packs its markers on the host and keeps no mask
// bytes). A marker word and 32 mask bytes cover 32 elements.
void ensure_inputs(Session& s, bool masked) {
  Plan& plan = s.plan;
  const uint64_t n = static_cast<uint64_t>(plan.nx) * static_cast<uint64_t>(plan.ny);
  const uint64_t real = plan.fp32 ? 4 : 8;
  const uint64_t words = (n + 31) / 32;
  ensure_buffer(s.device, plan.buf_weight, n * real, "vorn_gpu project weights");
  ensure_buffer(s.device, plan.buf_known, words * 4, "vorn_gpu project markers");
  if (!masked) return;
  if (!plan.real) ensure_buffer(s.device, plan.buf_mask, words * 32, "vorn_gpu project mask");
  ensure_buffer(s.device, plan.buf_values, n * 2 * real, "vorn_gpu project z0");
}

// A real plan's weights, scaled as the set-up dispatch scales the complex
// loop's: the half spectrum of the window made symmetric, (w(x, y) +
// w(-x, -y)) / 2, which is what the complex loop's weights do to a real
// array's spectrum once its result is taken as real; 0 in the unused columns
// of a wider pitch. Into the plan's scratch, rows on a few threads.
const std::vector<double>& half_weights(Plan& plan, const double* window) {
  const int nx = plan.nx, ny = plan.ny, pitch = plan.spectrum_width();
  // Twice the complex loop's 1 / (nx ny): a real plan's inverse leaves half
  // its result (its fold halves, its rows are half as long).
  const double scale = 1.0 / (static_cast<double>(nx) * static_cast<double>(ny));
  plan.readback.resize(static_cast<size_t>(pitch) * ny);
  double* half = plan.readback.data();
  gx::host_loop(static_cast<size_t>(ny), 64, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      const double* row = window + y * nx;
      const double* mirror = window + ((ny - y) % ny) * nx;  // its entry -x at nx - x
      double* out = half + y * pitch;
      out[0] = (row[0] + mirror[0]) * scale;
      for (int x = 1; x <= nx / 2; ++x) out[x] = (row[x] + mirror[nx - x]) * scale;
      for (int x = nx / 2 + 1; x < pitch; ++x) out[x] = 0.0;
    }
  });
  return plan.readback;
}

// A real plan's markers, packed on the host: one bit per sample, the set-up
// dispatch's other work.
void upload_markers(Session& s, const unsigned char* mask) {
  Plan& plan = s.plan;
  const size_t n = static_cast<size_t>(plan.nx) * static_cast<size_t>(plan.ny);
  std::vector<uint32_t> words((n + 31) / 32);
  host_loop(words.size(), [&](size_t begin, size_t end) {
    for (size_t w = begin; w < end; ++w) {
      uint32_t bits = 0;
      for (size_t b = 0; b < 32 && 32 * w + b < n; ++b) bits |= (mask[32 * w + b] != 0 ? 1u : 0u) << b;
      words[w] = bits;
    }
  });
  s.stream.upload(plan.buf_known, words.data(), words.size() * sizeof(uint32_t),
                  "vg_fft_project upload mask");
}

// The caller's inputs go up as they are: the window into the weights, the mask
// bytes and the known values (with a mask only); the set-up dispatch then
// scales the weights by the inverse's 1/N and packs the mask into markers. A
// real plan takes the window's half weights and the known values' real parts.
void upload_inputs(Session& s, const double* window, const double* z0, const unsigned char* mask) {
  Plan& plan = s.plan;
  const size_t n = static_cast<size_t>(plan.nx) * static_cast<size_t>(plan.ny);
  if (plan.real) {
    const std::vector<double>& half = half_weights(plan, window);
    upload_reals(s.stream, plan, plan.buf_weight, half.data(), half.size(),
                 "vg_fft_project upload window");
  } else {
    upload_reals(s.stream, plan, plan.buf_weight, window, n, "vg_fft_project upload window");
  }
  if (!mask) return;
  if (plan.real) {
    upload_markers(s, mask);
    upload_real_parts(s.stream, plan, plan.buf_values, z0, n, "vg_fft_project upload z0");
  } else {
    s.stream.upload(plan.buf_mask, mask, n, "vg_fft_project upload mask");
    upload_complex(s.stream, plan, plan.buf_values, z0, 1, "vg_fft_project upload z0");
  }
}

int dispatch_set_up(gx::Stream& stream, const Plan& plan, bool masked) {
  ProjectPush push{};
  push.mode = ProjectMode::SetUp;
  push.mask = masked ? plan.buf_mask.address : 0;
  push.masked = masked ? 1 : 0;
  const double scale = 1.0 / (static_cast<double>(plan.nx) * static_cast<double>(plan.ny));
  if (plan.fp32) {
    push.scale.fp32 = static_cast<float>(scale);
  } else {
    push.scale.fp64 = scale;
  }
  return dispatch_project(stream, plan, push);
}

// A transform followed by one step of the loop: on its last pass where that
// is a tile pass, otherwise by the projection kernel. Returns the dispatches.
int record_with_step(gx::Stream& stream, Plan& plan, const TransformPasses& passes,
                     gx::Buffer*& cur, gx::Buffer*& other, bool inverse, FusedOp op) {
  const Recorded r = record_fft2d(stream, plan, passes, cur, other, inverse, op);
  if (op == FusedOp::None || r.fused) return r.dispatches;
  const ProjectMode mode = op == FusedOp::Weight ? ProjectMode::Weight : ProjectMode::Constrain;
  const bool real = op == FusedOp::ConstrainReal || op == FusedOp::MakeReal;
  return r.dispatches + dispatch_step(stream, plan, *cur, mode, real);
}

// The passes of one iteration. On generated passes an axis planned as one
// pass goes there and back in one dispatch: the columns' forward, the weight
// and the columns' inverse (the inverse runs columns first), and the rows'
// inverse, the constraint and the next iteration's rows forward (wherever
// one pass of the whole axis fits, even where the transform splits it).
// Where both axes go so, an iteration is two dispatches instead of four or
// more, half the trips through device memory or fewer.
class Iterations {
 public:
  Iterations(Session& s, FusedOp constraint, bool keep_last, int iters)
      : s_(s),
        passes_(planned_passes(s.plan, s.device)),
        constraint_(constraint),
        keep_last_(keep_last),
        iters_(iters) {
    const Plan& plan = s.plan;
    const bool generated = all_generated(passes_.rows) && all_generated(passes_.columns);
    const bool two_d = !passes_.rows.empty() && !passes_.columns.empty();
    if (generated && two_d) {
      const PassLimits limits = pass_limits(s.device);
      columns_trip_ = round_trip_pass(columns(), plan.fp32, limits, passes_.columns, columns_pass_);
      rows_trip_ = round_trip_pass(rows(), plan.fp32, limits, passes_.rows, rows_pass_);
    }
    // A real plan's axes differ in width, so its transforms always go axis
    // by axis (and all its passes are generated).
    fused_ = plan.real || columns_trip_ || rows_trip_;
    // Where the rows go there and back in one pass holding whole rows, that
    // pass folds in workgroup memory, so that the columns run as they would
    // on complex data; else the second axis's first pass folds as it reads.
    rows_fold_ = plan.real && rows_trip_ && holds_whole_rows(rows_pass_, plan.row_points());
    if (plan.real && !rows_fold_) {
      widen_ = plan.fold(true);
      narrow_ = plan.fold(false);
    }
  }

  // The dispatches iteration i records.
  int dispatches(int i) const {
    const int rows = rows_fold_ ? 1 : static_cast<int>(passes_.rows.size());
    const int columns = static_cast<int>(passes_.columns.size());
    if (fused_) {
      const int forward_rows = rows_trip_ && i > 0 ? 0 : rows;
      return forward_rows + (columns_trip_ ? 1 : 2 * columns) + rows;
    }
    // Per transform its passes, and the projection kernel where the last
    // pass is not generated.
    const bool steps_fused = columns > 0 ? passes_.columns.back().generated
                                         : rows > 0 && passes_.rows.back().generated;
    const bool unconstrained = keep_last_ && i == iters_ - 1;
    return 2 * (rows + columns) + (steps_fused ? 0 : 1 + (unconstrained ? 0 : 1));
  }

  void record(int i, gx::Buffer*& cur, gx::Buffer*& other) {
    Plan& plan = s_.plan;
    gx::Stream& stream = s_.stream;
    const bool unconstrained = keep_last_ && i == iters_ - 1;
    const FusedOp last_step = unconstrained ? FusedOp::None : constraint_;
    if (!fused_) {
      record_with_step(stream, plan, passes_, cur, other, false, FusedOp::Weight);
      record_with_step(stream, plan, passes_, cur, other, true, last_step);
      return;
    }
    if (rows_fold_ && i == 0) {
      gen::PassKernel forward{rows_pass_, plan.row_points(), plan.fp32, FusedOp::None, true, false};
      forward.fold = plan.row_fold(false, true);
      record_generated(stream, plan, forward, cur, other, plan.tw_x, false);
    } else if (!rows_trip_ || i == 0) {
      record_axis(stream, plan, rows(), passes_.rows, cur, other, plan.tw_x, false, {true, false});
    }
    // A real plan's spectrum comes from its rows where the columns read
    // (widen_), its rows from the spectrum where they read (narrow_), or all
    // of it in the rows' pass (rows_fold_).
    if (columns_trip_) {
      gen::PassKernel trip{columns_pass_, plan.ny, plan.fp32, FusedOp::None, false,
                           false, true, false, FusedOp::Weight};
      trip.fold = widen_;
      record_generated(stream, plan, trip, cur, other, plan.tw_y, false);
    } else {
      record_axis(stream, plan, columns(), passes_.columns, cur, other, plan.tw_y, false,
                  {false, true, FusedOp::Weight, widen_});
      // The columns' inverse leaves the values themselves, not conjugates:
      // the rows take them as an inverse of their own.
      record_axis(stream, plan, columns(), passes_.columns, cur, other, plan.tw_y, true,
                  {true, true});
    }
    if (rows_trip_ && i + 1 < iters_) {
      gen::PassKernel trip{rows_pass_, plan.row_points(), plan.fp32, FusedOp::None, false, false,
                           true, true, generated_step(plan, last_step)};
      trip.fold = rows_fold_ ? plan.row_fold(true, true) : narrow_;
      record_generated(stream, plan, trip, cur, other, plan.tw_x, false);
    } else if (rows_fold_) {
      gen::PassKernel inverse{rows_pass_, plan.row_points(), plan.fp32,
                              generated_step(plan, last_step), true, true};
      inverse.fold = plan.fold(false);
      record_generated(stream, plan, inverse, cur, other, plan.tw_x, true);
    } else {
      record_axis(stream, plan, rows(), passes_.rows, cur, other, plan.tw_x, true,
                  {true, true, last_step, narrow_});
    }
  }

 private:
  AxisShape rows() const { return row_axis(s_.plan.row_points(), s_.plan.ny); }
  AxisShape columns() const { return column_axis(s_.plan.spectrum_width(), s_.plan.ny); }

  static bool all_generated(const std::vector<Pass>& passes) {
    for (const Pass& p : passes)
      if (!p.generated) return false;
    return true;
  }

  Session& s_;
  const TransformPasses& passes_;
  FusedOp constraint_;
  bool keep_last_;
  int iters_;
  bool columns_trip_ = false;
  bool rows_trip_ = false;
  Pass columns_pass_;  // the round trips' passes
  Pass rows_pass_;
  bool fused_ = false;
  bool rows_fold_ = false;
  gen::RealFold widen_;
  gen::RealFold narrow_;
};

// Submissions of whole iterations, each at most kMaxDispatchesPerSubmit
// dispatches, so that neither the recording nor one submission grows with
// the iterations.
struct Batch {
  gx::Stream& stream;
  int recorded = 0;  // dispatches since the last submission

  // Submits what is recorded when `next` more dispatches would overfill it.
  void make_room(int next) {
    if (recorded == 0 || recorded + next <= kMaxDispatchesPerSubmit) return;
    stream.submit_and_wait("vg_fft_project");
    stream.begin();
    recorded = 0;
  }
};

void run_project(Session& s, int iters, int flags, double* z, const double* window,
                 const double* z0, const unsigned char* mask) {
  Plan& plan = s.plan;
  gx::Stream& stream = s.stream;
  const size_t n = static_cast<size_t>(plan.nx) * static_cast<size_t>(plan.ny);
  ensure_inputs(s, mask != nullptr);
  if (plan.real) {
    upload_real_parts(stream, plan, plan.buf_a, z, n, "vg_fft_project upload z");
  } else {
    upload_complex(stream, plan, plan.buf_a, z, 1, "vg_fft_project upload z");
  }
  upload_inputs(s, window, z0, mask);

  gx::Buffer* cur = &plan.buf_a;
  gx::Buffer* other = &plan.buf_b;
  // A real plan's markers are those of the last call with a mask: without
  // one its samples are real already, and nothing is constrained.
  const FusedOp constraint = plan.real    ? (mask ? FusedOp::ConstrainPacked : FusedOp::None)
                             : (flags & 1) ? FusedOp::ConstrainReal
                                           : FusedOp::Constrain;
  Iterations iterations(s, constraint, (flags & 2) != 0, iters);
  stream.begin();
  // A real plan's inputs went up ready: no set-up dispatch.
  Batch batch{stream, plan.real ? 0 : dispatch_set_up(stream, plan, mask != nullptr)};
  for (int i = 0; i < iters; ++i) {
    const int next = iterations.dispatches(i);
    batch.make_room(next);
    iterations.record(i, cur, other);
    batch.recorded += next;
  }
  stream.submit_and_wait("vg_fft_project");
  if (!plan.real) {
    download_complex(stream, plan, *cur, z, 1, 1.0, "vg_fft_project download");
    return;
  }
  download_as_complex(stream, plan, *cur, z, n, "vg_fft_project download");
}

// Whether every iteration's result is real: a real start and real known
// values, and weights that keep a real array's spectrum Hermitian (w(x, y) =
// w(-x, -y)) unless every iteration ends by making the unknown samples real.
bool stays_real(int nx, int ny, int flags, const double* z, const double* window, const double* z0,
                const unsigned char* mask) {
  const size_t n = static_cast<size_t>(nx) * static_cast<size_t>(ny);
  std::atomic<bool> real{true};
  host_loop(n, [&](size_t begin, size_t end) {
    for (size_t j = begin; j < end && real.load(std::memory_order_relaxed); ++j)
      if (z[2 * j + 1] != 0.0 || (mask && mask[j] && z0[2 * j + 1] != 0.0)) real.store(false);
  });
  if (!real.load()) return false;
  if ((flags & 1) && !(flags & 2)) return true;
  for (int y = 0; y < ny; ++y)
    for (int x = 0; x < nx; ++x)
      if (window[static_cast<size_t>(y) * nx + x] !=
          window[static_cast<size_t>((ny - y) % ny) * nx + (nx - x) % nx])
        return false;
  return true;
}

}  // namespace

int fft_project(int nx, int ny, int iters, int flags, double* z, const double* window,
                const double* z0, const unsigned char* mask) {
  if (nx <= 0 || ny <= 0 || iters < 0 || !z || !window || (mask && !z0) ||
      too_many_elements(nx, ny)) {
    set_error(-2, "vg_fft_project: bad arguments");
    return -2;
  }
  if (unsupported_shape(nx, ny)) {
    set_error(-60, "vg_fft_project: size not 2^a 3^b 5^c 7^d");
    return -60;
  }
  if (iters == 0) return 0;

  const bool real = stays_real(nx, ny, flags, z, window, z0, mask);
  with_session(
      nx, ny, 1, [&](Session& s) { run_project(s, iters, flags, z, window, z0, mask); }, real,
      true);
  return 0;
}

}  // namespace vg
