// The 2-D transform: the passes of each axis, all in one submission.
#include <algorithm>
#include <cstddef>
#include <string>

#include "engine/engine.h"
#include "engine/generator/pass_kernel.h"
#include "engine/passes.h"
#include "runtime/glsl_compiler.h"

namespace vg {

// Rounds up: 256 items take 1 group and 257 take 2. Zero items still give 1 group, and anything
// above 65535 * 256 items stays at 65535.
unsigned workgroups_for(int64_t items) {
  const int64_t groups = (items + 255) / 256;
  return static_cast<unsigned>(std::clamp<int64_t>(groups, 1, 65535));
}

// A zero address means that no known values were uploaded. Steps other than the two constraints
// tested here pass through unchanged.
FusedOp generated_step(const Plan& plan, FusedOp op) {
  if (plan.buf_values.address != 0) return op;
  if (op == FusedOp::Constrain) return FusedOp::None;
  if (op == FusedOp::ConstrainReal) return FusedOp::MakeReal;
  return op;
}

void record_generated(gx::Stream& stream, const Plan& plan, const gen::PassKernel& kernel,
                      gx::Buffer*& cur, gx::Buffer*& other, const gx::Buffer& tw, bool inverse) {
  stream.device->require_precision(plan.fp32);
  const std::string name = gen::pass_name(kernel);
  // The name identifies the pipeline, so whatever changes the generated source has to show in
  // pass_name. Source and compilation sit in the callback, left for generated_pipeline to run.
  const VkPipeline pipeline = stream.device->generated_pipeline(
      name, [&] { return gx::compile_compute_shader(gen::pass_source(kernel), name); }, name);
  // A kernel can apply one step at its end (op) and another in between (mid); a buffer is bound if
  // either needs it.
  const auto steps = [&](FusedOp step) { return kernel.op == step || kernel.mid == step; };
  const bool weight = steps(FusedOp::Weight);
  const bool constrain = steps(FusedOp::Constrain) || steps(FusedOp::ConstrainReal) ||
                         steps(FusedOp::ConstrainPacked);
  // Slots go by position, so an unused buffer is passed as null rather than left out.
  const gx::BoundBuffers buffers{cur,
                                 other,
                                 &tw,
                                 weight ? &plan.buf_weight : nullptr,
                                 constrain ? &plan.buf_known : nullptr,
                                 constrain ? &plan.buf_values : nullptr};
  const Pass& pass = kernel.pass;
  stream.dispatch_bound(pipeline, buffers, pass.groups, pass.groups_y, kKernelGenerated,
                        inverse ? 1u : 0u);
  // The next pass reads what this one wrote, so the barrier comes before the swap hands that
  // buffer on as its source.
  stream.barrier();
  std::swap(cur, other);
}

// On return cur points at the axis's result. An empty pass list records nothing and leaves both
// pointers as they were.
Recorded record_axis(gx::Stream& stream, const Plan& plan, const AxisShape& axis,
                     const std::vector<Pass>& passes, gx::Buffer*& cur, gx::Buffer*& other,
                     const gx::Buffer& tw, bool inverse, AxisRole role) {
  Recorded recorded;
  for (const Pass& pass : passes) {
    ++recorded.dispatches;
    if (pass.generated) {
      // First and last are told by address, which works because pass refers to the element in the
      // vector itself.
      const bool first = &pass == &passes.front();
      const bool last = &pass == &passes.back();
      gen::PassKernel kernel{pass,
                             axis.n,
                             plan.fp32,
                             last ? generated_step(plan, role.last_op) : FusedOp::None,
                             first && role.begins,
                             last && role.ends};
      if (first) kernel.fold = role.fold;
      record_generated(stream, plan, kernel, cur, other, tw, inverse);
      // True even where generated_step reduced the step to None, as nothing is then left for the
      // caller to apply. A last pass of the radix kind leaves it false, and the step remains to be
      // done.
      recorded.fused = last && role.last_op != FusedOp::None;
      continue;
    }
    // The radix kernel knows no images: each image's lines take a dispatch.
    const uint64_t image_bytes = static_cast<uint64_t>(axis.image_stride) * (plan.fp32 ? 8 : 16);
    for (int image = 0; image < axis.images; ++image) {
      // With an image stride of 120 points, image 2 starts 3840 bytes in for double precision and
      // 1920 for single.
      const uint64_t at = image * image_bytes;
      const RadixPush push{cur->address + at, other->address + at, tw.address,     axis.n,
                           pass.radices[0],   pass.ns,             axis.lines,     axis.line_stride,
                           axis.elem_stride,  inverse ? 1 : 0,     0};
      stream.dispatch_raw(kKernelRadix, &push, sizeof push, pass.groups, 1, 0, 0);
    }
    // One barrier serves all images: their dispatches read cur and write separate parts of other,
    // so none waits for another.
    stream.barrier();
    std::swap(cur, other);
  }
  return recorded;
}

// Rows, then columns, continuing from whichever buffer the rows ended in.
Recorded record_fft2d(gx::Stream& stream, Plan& plan, const TransformPasses& passes,
                      gx::Buffer*& cur, gx::Buffer*& other, bool inverse, FusedOp last_op) {
  // Without column passes the rows end the transform, so they take over both the closing role and
  // last_op.
  const bool columns_run = !passes.columns.empty();
  const Recorded rows =
      record_axis(stream, plan, row_axis(plan.nx, plan.ny, plan.images), passes.rows, cur, other,
                  plan.tw_x, inverse, {true, !columns_run, columns_run ? FusedOp::None : last_op});
  const Recorded columns =
      record_axis(stream, plan, column_axis(plan.nx, plan.ny, plan.images), passes.columns, cur,
                  other, plan.tw_y, inverse, {passes.rows.empty(), true, last_op});
  return {rows.dispatches + columns.dispatches, columns_run ? columns.fused : rows.fused};
}

// factor returns an empty list for length 1 as well as for a bad length. Length 1 is valid and
// needs no passes, hence the tests for 2 or more; 22 = 2 * 11 is refused.
bool unsupported_shape(int nx, int ny) {
  return (nx >= 2 && factor(nx).empty()) || (ny >= 2 && factor(ny).empty());
}

// Widened before multiplying, since 65536 * 65536 would overflow an int.
bool too_many_elements(int nx, int ny) {
  return static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny) > kMaxElements;
}

bool too_large_stack(int nx, int ny, int count) {
  // The bytes of the caller's array must be a valid object size.
  const uint64_t elements = static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny);
  // Dividing the limit avoids a product that could overflow. A complex double takes 16 bytes, and
  // elements must not be 0, so callers check nx and ny first.
  return static_cast<uint64_t>(count) > static_cast<uint64_t>(PTRDIFF_MAX) / 16 / elements;
}

int fft2d(int nx, int ny, bool inverse, double* data) {
  if (nx <= 0 || ny <= 0 || !data || too_many_elements(nx, ny)) {
    set_error(-2, "vg_fft2d: bad arguments");
    return -2;
  }
  // Comes after the argument check, so both lengths are known to be positive here.
  if (unsupported_shape(nx, ny)) {
    set_error(-60, "vg_fft2d: size not 2^a 3^b 5^c 7^d");
    return -60;
  }

  with_session(nx, ny, 1, [&](Session& s) { run_fft2d(s, inverse, data); });
  return 0;
}

// Transforms data in place. images must not exceed plan.images, the number of arrays the work
// buffers hold.
void run_fft2d(Session& s, bool inverse, double* data, int images, const char* who) {
  Plan& plan = s.plan;
  gx::Stream& stream = s.stream;
  const std::string name(who);

  upload_complex(stream, plan, plan.buf_a, data, images, (name + " upload").c_str());
  // Each pass swaps the two pointers, so the result ends in buf_a after an even number of passes
  // and in buf_b after an odd one; the download therefore reads *cur.
  gx::Buffer* cur = &plan.buf_a;
  gx::Buffer* other = &plan.buf_b;
  stream.begin();
  // Fewer images than the plan's: the passes run over all of its buffers,
  // the rest holding what an earlier piece left, never read back.
  record_fft2d(stream, plan, planned_passes(plan, s.device), cur, other, inverse);
  stream.submit_and_wait(who);

  // Only the inverse is scaled, by 1/120 for 12 x 10, so that a forward and an inverse transform
  // together give back the input up to rounding.
  const double scale =
      inverse ? 1.0 / (static_cast<double>(plan.nx) * static_cast<double>(plan.ny)) : 1.0;
  download_complex(stream, plan, *cur, data, images, scale, (name + " download").c_str());
}

}  // namespace vg
