// The 2-D transform: the passes of each axis, all in one submission.
#include <algorithm>

#include "engine/engine.h"
#include "engine/passes.h"

namespace vg {

unsigned workgroups_for(int64_t items) {
  // Rounds up, so 257 items take 2 groups; the clamp still gives 1 group for 0 items.
  const int64_t groups = (items + 255) / 256;
  return static_cast<unsigned>(std::clamp<int64_t>(groups, 1, 65535));
}

namespace {

// The tile kernel's shape constant (kernels/tile_pass.h).
unsigned tile_shape(const Pass& pass) {
  unsigned shape = 0;
  // Each stage has its own bit field, the first stage lowest, holding its radix minus one: stages
  // 16 and 4 store 15 and 3.
  for (size_t i = 0; i < pass.radices.size(); ++i)
    shape |= static_cast<unsigned>(pass.radices[i] - 1) << (VG_TILE_STAGE_BITS * i);
  // Ends as the floor of log2 of the tile: 8 gives 3 and 1 gives 0. The planner picks powers of
  // two, so nothing is lost.
  unsigned log2_tile = 0;
  while ((1 << (log2_tile + 1)) <= pass.tile) ++log2_tile;
  return shape | (log2_tile << VG_TILE_LINES_SHIFT) |
         (pass.two_copies ? 1u << VG_TILE_TWO_COPIES_SHIFT : 0u);
}

LinesPush lines_push(const Pass& pass, uint64_t src, uint64_t dst, const gx::Buffer& tw,
                     const Plan& plan, bool inverse, FusedOp op) {
  const SubLines& sub = pass.sub;
  LinesPush push{};
  push.src = src;
  push.dst = dst;
  push.tw = tw.address;
  const ProjectRefs refs = project_refs(plan);
  push.weight = refs.weight;
  push.known = refs.known;
  push.values = refs.values;
  push.count0 = sub.count[0];
  push.count1 = sub.count[1];
  push.in0 = sub.in[0];
  push.in1 = sub.in[1];
  push.in2 = sub.in[2];
  push.out0 = sub.out[0];
  push.out1 = sub.out[1];
  push.out2 = sub.out[2];
  push.tw0 = sub.tw[0];
  push.tw1 = sub.tw[1];
  push.tw2 = sub.tw[2];
  push.in_step = sub.in_step;
  push.out_step = sub.out_step;
  push.n_over_len = sub.n_over_len;
  push.tiles = pass.tiles;
  push.inverse = inverse ? 1 : 0;
  push.op = static_cast<int32_t>(op);
  return push;
}

}  // namespace

// Each pass reads cur and writes other, then the two pointers swap, so on return the caller's cur
// names the result: three passes starting in buf_a end in buf_b. With no passes both pointers stay
// as they were.
Recorded record_axis(gx::Stream& stream, const Plan& plan, const AxisShape& axis,
                     const std::vector<Pass>& passes, gx::Buffer*& cur, gx::Buffer*& other,
                     const gx::Buffer& tw, bool inverse, FusedOp last_op) {
  Recorded recorded;
  for (const Pass& pass : passes) {
    if (pass.lines) {
      // Compares addresses to find the last pass, so the loop variable must stay a reference; a
      // copy would never match and the step would be dropped.
      const FusedOp op = &pass == &passes.back() ? last_op : FusedOp::None;
      const LinesPush push = lines_push(pass, cur->address, other->address, tw, plan, inverse, op);
      stream.dispatch_raw(kKernelLines, &push, sizeof push, pass.groups, 1,
                          static_cast<unsigned>(pass.threads), tile_shape(pass));
      // Overwritten by each tile pass, so the last one decides. It stays false when the axis ends
      // in a radix pass, which ignores last_op.
      recorded.fused = op != FusedOp::None;
    } else {
      const RadixPush push{cur->address,     other->address, tw.address,       axis.n,
                           pass.radices[0],  pass.ns,        axis.lines,       axis.line_stride,
                           axis.elem_stride, inverse ? 1 : 0, 0};
      stream.dispatch_raw(kKernelRadix, &push, sizeof push, pass.groups, 1, 0, 0);
    }
    // The next pass reads what this one wrote, so its dispatch must not start before those writes
    // are visible.
    stream.barrier();
    ++recorded.dispatches;
    std::swap(cur, other);
  }
  return recorded;
}

// Rows, then columns, continuing from whichever buffer the rows ended in.
Recorded record_fft2d(gx::Stream& stream, Plan& plan, const TransformPasses& passes,
                      gx::Buffer*& cur, gx::Buffer*& other, bool inverse, FusedOp last_op) {
  // With ny of 1 there are no column passes, so the rows end the transform and take last_op;
  // otherwise the rows must leave it to the columns.
  const bool columns_run = !passes.columns.empty();
  const Recorded rows =
      record_axis(stream, plan, row_axis(plan.nx, plan.ny), passes.rows, cur, other, plan.tw_x,
                  inverse, columns_run ? FusedOp::None : last_op);
  const Recorded columns = record_axis(stream, plan, column_axis(plan.nx, plan.ny),
                                       passes.columns, cur, other, plan.tw_y, inverse, last_op);
  return {rows.dispatches + columns.dispatches, columns_run ? columns.fused : rows.fused};
}

bool unsupported_shape(int nx, int ny) {
  // factor also returns an empty list for a length of 1, which is valid and needs no pass, hence
  // the tests for 2 or more. A length of 22 is refused for its factor 11.
  return (nx >= 2 && factor(nx).empty()) || (ny >= 2 && factor(ny).empty());
}

bool too_many_elements(int nx, int ny) {
  // Multiplies in 64 bits, since 65536 x 65536 overflows an int. Both lengths must be positive: a
  // negative one would convert to a huge value.
  return static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny) > kMaxElements;
}

int fft2d(int nx, int ny, bool inverse, double* data) {
  if (nx <= 0 || ny <= 0 || !data || too_many_elements(nx, ny)) {
    set_error(-2, "vg_fft2d: bad arguments");
    return -2;
  }
  if (unsupported_shape(nx, ny)) {
    set_error(-60, "vg_fft2d: size not 2^a 3^b 5^c 7^d");
    return -60;
  }

  with_session(nx, ny, [&](Session& s) { run_fft2d(s, inverse, data); });
  return 0;
}

void run_fft2d(Session& s, bool inverse, double* data) {
  Plan& plan = s.plan;
  gx::Stream& stream = s.stream;

  upload_complex(stream, plan, plan.buf_a, data, "vg_fft2d upload");
  gx::Buffer* cur = &plan.buf_a;
  gx::Buffer* other = &plan.buf_b;
  // Planned anew for each run, so a changed pass mode takes effect at the next one.
  const TransformPasses passes =
      plan_transform(plan.nx, plan.ny, plan.fp32, pass_limits(s.device), pass_mode());
  stream.begin();
  record_fft2d(stream, plan, passes, cur, other, inverse);
  stream.submit_and_wait("vg_fft2d");

  // Only the inverse is scaled, by 1/120 for 12 x 10, so a forward and an inverse run together
  // give back the input.
  const double scale =
      inverse ? 1.0 / (static_cast<double>(plan.nx) * static_cast<double>(plan.ny)) : 1.0;
  // The number of passes decides which buffer holds the result, so read through cur; a 1 x 1 array
  // has no passes and comes back from buf_a.
  download_complex(stream, plan, *cur, data, scale, "vg_fft2d download");
}

}  // namespace vg
