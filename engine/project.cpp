// Alternating projections: forward transform, spectral weights, inverse
// transform, constraints; the iterations in as few submissions as their bound allows.
#include <algorithm>

#include "engine/engine.h"
#include "engine/passes.h"

namespace vg {

namespace {

void ensure_project_buffer(gx::Device& device, const Plan& plan, gx::Buffer& buf, const char* label) {
  if (buf.address != 0) return;
  const uint64_t elements = static_cast<uint64_t>(plan.nx) * static_cast<uint64_t>(plan.ny);
  buf = gx::create_buffer(device, elements * (plan.fp32 ? 8 : 16), gx::MemKind::DeviceLocal, label);
}

int dispatch_project(gx::Stream& stream, const Plan& plan, const gx::Buffer& z, int mode, int real,
                     unsigned groups) {
  const ProjectPush push{z.address, plan.buf_q.address, plan.buf_p.address,
                         plan.nx * plan.ny, mode, real, 0};
  stream.dispatch_raw(kKernelProject, &push, sizeof push, groups, 1, 0, 0);
  stream.barrier();
  return 1;
}

void run_project(Session& s, int iters, int flags, double* z, const double* window,
                 const double* z0, const unsigned char* mask) {
  Plan& plan = s.plan;
  gx::Stream& stream = s.stream;
  const int nx = plan.nx, ny = plan.ny;
  ensure_project_buffer(s.device, plan, plan.buf_q, "vorn_gpu project Q");
  ensure_project_buffer(s.device, plan, plan.buf_p, "vorn_gpu project P");

  // Q carries the weight (with the inverse's 1/N folded in) and the known-sample
  // marker; P the known values.
  const size_t n = static_cast<size_t>(nx) * static_cast<size_t>(ny);
  std::vector<double> q(2 * n, 0.0), p(2 * n, 0.0);
  const double scale = 1.0 / (static_cast<double>(nx) * static_cast<double>(ny));
  for (size_t j = 0; j < n; ++j) {
    q[2 * j] = window[j] * scale;
    if (mask && mask[j]) {
      q[2 * j + 1] = 1.0;
      p[2 * j] = z0[2 * j];
      p[2 * j + 1] = z0[2 * j + 1];
    }
  }
  upload_complex(stream, plan, plan.buf_a, z, "vg_fft_project upload z");
  upload_complex(stream, plan, plan.buf_q, q.data(), "vg_fft_project upload window");
  upload_complex(stream, plan, plan.buf_p, p.data(), "vg_fft_project upload z0");

  gx::Buffer* cur = &plan.buf_a;
  gx::Buffer* other = &plan.buf_b;
  const unsigned groups = static_cast<unsigned>(std::min<uint64_t>((n + 255) / 256, 65535));
  const FusedOp constraint = (flags & 1) ? FusedOp::ConstrainReal : FusedOp::Constrain;
  const bool keep_last = (flags & 2) != 0;
  // The weight and the constraint ride on the last pass of each transform
  // where that is a tile pass; otherwise the projection kernel applies them.
  // Iterations go to the GPU in batches of whole iterations, so that neither
  // the recording nor one submission grows with iters.
  // Planned once: every iteration runs the same passes.
  const TransformPasses passes =
      plan_transform(nx, ny, plan.fp32, pass_limits(s.device), pass_mode());
  stream.begin();
  int batch = 0;      // dispatches recorded since the last submission
  int iteration = 0;  // dispatches of the last iteration; every full one has as many
  for (int remaining = iters; remaining >= 1; --remaining) {
    if (batch > 0 && batch + iteration > kMaxDispatchesPerSubmit) {
      stream.submit_and_wait("vg_fft_project");
      stream.begin();
      batch = 0;
    }
    const Recorded forward = record_fft2d(stream, plan, passes, cur, other, false, FusedOp::Weight);
    iteration = forward.dispatches;
    if (!forward.fused) iteration += dispatch_project(stream, plan, *cur, 0, 0, groups);
    const bool constrain = !(remaining == 1 && keep_last);
    const Recorded inverse =
        record_fft2d(stream, plan, passes, cur, other, true, constrain ? constraint : FusedOp::None);
    iteration += inverse.dispatches;
    if (constrain && !inverse.fused)
      iteration += dispatch_project(stream, plan, *cur, 1, constraint == FusedOp::ConstrainReal, groups);
    batch += iteration;
  }
  stream.submit_and_wait("vg_fft_project");
  download_complex(stream, plan, *cur, z, 1.0, "vg_fft_project download");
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

  with_session(nx, ny, [&](Session& s) { run_project(s, iters, flags, z, window, z0, mask); });
  return 0;
}

}  // namespace vg
