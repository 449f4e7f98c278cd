// The 2-D transform: one radix pass per factor of each axis, all in one submission.
#include <algorithm>

#include "engine/engine.h"

namespace vg {

unsigned workgroups_for(int64_t items) {
  const int64_t groups = (items + 255) / 256;
  return static_cast<unsigned>(std::clamp<int64_t>(groups, 1, 65535));
}

void fft_axis(gx::Stream& stream, Plan& /*plan*/, gx::Buffer*& cur, gx::Buffer*& other, int n,
              int lines, int line_stride, int elem_stride, const gx::Buffer& tw, bool inverse) {
  int ns = 1;
  for (const int radix : factor(n)) {
    const RadixPush push{cur->address, other->address, tw.address,  n,
                         radix,        ns,             lines,       line_stride,
                         elem_stride,  inverse ? 1 : 0, 0};
    const int64_t items = static_cast<int64_t>(lines) * (n / radix);
    stream.dispatch_raw(kKernelRadix, &push, sizeof push, workgroups_for(items), 1, 0, 0);
    stream.barrier();
    ns *= radix;
    std::swap(cur, other);
  }
}

// Rows, then columns, continuing from whichever buffer the rows ended in.
void record_fft2d(gx::Stream& stream, Plan& plan, gx::Buffer*& cur, gx::Buffer*& other,
                  bool inverse) {
  if (plan.nx >= 2)
    fft_axis(stream, plan, cur, other, plan.nx, plan.ny, plan.nx, 1, plan.tw_x, inverse);
  if (plan.ny >= 2)
    fft_axis(stream, plan, cur, other, plan.ny, plan.nx, 1, plan.nx, plan.tw_y, inverse);
}

bool unsupported_shape(int nx, int ny) {
  return (nx >= 2 && factor(nx).empty()) || (ny >= 2 && factor(ny).empty());
}

bool too_many_elements(int nx, int ny) {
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
  stream.begin();
  record_fft2d(stream, plan, cur, other, inverse);
  stream.submit_and_wait("vg_fft2d");

  const double scale =
      inverse ? 1.0 / (static_cast<double>(plan.nx) * static_cast<double>(plan.ny)) : 1.0;
  download_complex(stream, plan, *cur, data, scale, "vg_fft2d download");
}

}  // namespace vg
