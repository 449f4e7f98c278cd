// Real-input transforms. A real array's rows, their samples taken in pairs,
// are complex rows of half the length; the columns run over the half
// spectrum, nx / 2 + 1 wide, and the fold between the two happens where the
// columns' first pass reads (the inverse: where the rows' first pass reads).
// Shapes whose fold has no such pass (odd rows, a single row or column of
// pairs, per-radix passes) go through the complex transform of the array.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/passes.h"

namespace vg {

namespace {

struct RealShape {
  int nx;
  int ny;
  bool inverse;
  size_t samples() const { return static_cast<size_t>(nx) * static_cast<size_t>(ny); }
  size_t spectrum_reals() const { return 2 * static_cast<size_t>(nx / 2 + 1) * static_cast<size_t>(ny); }
  size_t in_reals() const { return inverse ? spectrum_reals() : samples(); }
  size_t out_reals() const { return inverse ? samples() : spectrum_reals(); }
  const char* who() const { return inverse ? "vg_irfft2d" : "vg_rfft2d"; }
};

bool overlap(const double* a, size_t a_count, const double* b, size_t b_count) {
  const auto at = [](const double* p) { return reinterpret_cast<uintptr_t>(p); };
  return at(a) < at(b + b_count) && at(b) < at(a + a_count);
}

// The real passes: forward, the rows of pairs and then the columns, which
// fold as they read; inverse, the columns and then the rows, which fold.
void run_real(Session& s, const RealShape& shape, const double* in, double* out, int images) {
  Plan& plan = s.plan;
  gx::Stream& stream = s.stream;
  const std::string who = shape.who();
  const size_t count = static_cast<size_t>(images);
  upload_reals(stream, plan, plan.buf_a, in, shape.in_reals() * count, (who + " upload").c_str());
  gx::Buffer* cur = &plan.buf_a;
  gx::Buffer* other = &plan.buf_b;
  stream.begin();
  const TransformPasses& passes = planned_passes(plan, s.device);
  const AxisShape rows = row_axis(plan.row_points(), plan.ny, plan.images);
  const AxisShape columns = column_axis(plan.spectrum_width(), plan.ny, plan.images);
  // The forward's rows in one pass holding whole rows fold their results in
  // workgroup memory; else the columns' first pass folds as it reads. The
  // inverse's rows unfold as they read.
  const bool rows_fold = passes.rows.size() == 1 && holds_whole_rows(passes.rows[0], rows.n);
  const gen::RealFold none;
  if (!shape.inverse) {
    record_axis(stream, plan, rows, passes.rows, cur, other, plan.tw_x, false,
                {true, false, FusedOp::None, rows_fold ? plan.row_fold(false, true) : none});
    record_axis(stream, plan, columns, passes.columns, cur, other, plan.tw_y, false,
                {false, true, FusedOp::None, rows_fold ? none : plan.fold(true)});
  } else {
    record_axis(stream, plan, columns, passes.columns, cur, other, plan.tw_y, true, {true, false});
    record_axis(stream, plan, rows, passes.rows, cur, other, plan.tw_x, true,
                {false, true, FusedOp::None, plan.fold(false)});
  }
  stream.submit_and_wait(who.c_str());
  // The fold halves what it makes; the rows of pairs are half as long.
  const double scale = shape.inverse ? 2.0 / static_cast<double>(shape.samples()) : 1.0;
  download_reals(stream, plan, *cur, out, shape.out_reals() * count, scale,
                 (who + " download").c_str());
}

// The complex transform of the real array, or of the whole spectrum the
// half one stands for (entry (x, y) beyond the half is the conjugate of
// entry (nx - x, ny - y)), its real parts kept.
void run_complex(Session& s, const RealShape& shape, const double* in, double* out, int images) {
  const int nx = shape.nx, ny = shape.ny, width = nx / 2 + 1;
  std::vector<double> work(2 * shape.samples() * static_cast<size_t>(images));
  for (size_t image = 0; image < static_cast<size_t>(images); ++image) {
    const double* src = in + image * shape.in_reals();
    double* z = work.data() + image * 2 * shape.samples();
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        double* e = z + 2 * (static_cast<size_t>(y) * nx + x);
        if (!shape.inverse) {
          e[0] = src[static_cast<size_t>(y) * nx + x];
          e[1] = 0.0;
        } else if (x < width) {
          const double* h = src + 2 * (static_cast<size_t>(y) * width + x);
          e[0] = h[0];
          e[1] = h[1];
        } else {
          const double* h = src + 2 * (static_cast<size_t>((ny - y) % ny) * width + (nx - x));
          e[0] = h[0];
          e[1] = -h[1];
        }
      }
  }
  run_fft2d(s, shape.inverse, work.data(), images, shape.who());
  for (size_t image = 0; image < static_cast<size_t>(images); ++image) {
    const double* z = work.data() + image * 2 * shape.samples();
    double* dst = out + image * shape.out_reals();
    for (int y = 0; y < ny; ++y) {
      const double* row = z + 2 * static_cast<size_t>(y) * nx;
      if (shape.inverse) {
        for (int x = 0; x < nx; ++x) dst[static_cast<size_t>(y) * nx + x] = row[2 * x];
      } else {
        std::copy(row, row + 2 * width, dst + 2 * static_cast<size_t>(y) * width);
      }
    }
  }
}

int real_transform(const RealShape& shape, int count, const double* in, double* out) {
  const std::string who = shape.who();
  const int nx = shape.nx, ny = shape.ny;
  if (nx <= 0 || ny <= 0 || count < 1 || !in || !out || too_many_elements(nx, ny) ||
      too_large_stack(nx, ny, count) ||
      overlap(in, shape.in_reals() * count, out, shape.out_reals() * count)) {
    set_error(-2, who + ": bad arguments");
    return -2;
  }
  if (unsupported_shape(nx, ny)) {
    set_error(-60, who + ": size not 2^a 3^b 5^c 7^d");
    return -60;
  }

  int done = 0;
  try {
    with_session(
        nx, ny, count,
        [&](Session& s) {
          while (done < count) {
            const int images = std::min(s.plan.images, count - done);
            const double* src = in + static_cast<size_t>(done) * shape.in_reals();
            double* dst = out + static_cast<size_t>(done) * shape.out_reals();
            if (s.plan.real) {
              run_real(s, shape, src, dst, images);
            } else {
              run_complex(s, shape, src, dst, images);
            }
            done += images;
          }
        },
        true);
  } catch (const std::exception& e) {
    rethrow_with_progress(e, who.c_str(), done);
  }
  return 0;
}

}  // namespace

int rfft2d(int nx, int ny, int count, const double* in, double* out) {
  return real_transform({nx, ny, false}, count, in, out);
}

int irfft2d(int nx, int ny, int count, const double* in, double* out) {
  return real_transform({nx, ny, true}, count, in, out);
}

}  // namespace vg
