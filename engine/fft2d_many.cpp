// Stacks of 2-D transforms: the stack in pieces of as many images as the
// device takes at once, each piece one submission.
#include <algorithm>
#include <exception>
#include <string>

#include "engine/engine.h"

namespace vg {

// What a failure leaves: the images before `done` transformed, the others
// unchanged, since a piece is written back only once all of it was read back.
void rethrow_with_progress(const std::exception& e, const char* who, int done) {
  const auto* error = dynamic_cast<const gx::Error*>(&e);
  throw gx::Error(error ? error->code : -1, std::string(e.what()) + " (" + who + ": images before " +
                                                std::to_string(done) +
                                                " transformed, the others unchanged)");
}

int fft2d_many(int nx, int ny, int count, bool inverse, double* data) {
  if (nx <= 0 || ny <= 0 || count < 1 || !data || too_many_elements(nx, ny) ||
      too_large_stack(nx, ny, count)) {
    set_error(-2, "vg_fft2d_many: bad arguments");
    return -2;
  }
  if (unsupported_shape(nx, ny)) {
    set_error(-60, "vg_fft2d_many: size not 2^a 3^b 5^c 7^d");
    return -60;
  }

  const size_t image_reals = 2 * static_cast<size_t>(nx) * static_cast<size_t>(ny);
  int done = 0;
  try {
    with_session(nx, ny, count, [&](Session& s) {
      while (done < count) {
        const int images = std::min(s.plan.images, count - done);
        run_fft2d(s, inverse, data + static_cast<size_t>(done) * image_reals, images,
                  "vg_fft2d_many");
        done += images;
      }
    });
  } catch (const std::exception& e) {
    rethrow_with_progress(e, "vg_fft2d_many", done);
  }
  return 0;
}

}  // namespace vg
