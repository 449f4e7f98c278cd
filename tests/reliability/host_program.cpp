// A host application in miniature: opens the shared library at run time,
// checks one transform in each precision against FFTW, one projection against
// the host model and the self test, closes the library and exits. Exit status
// 0 when everything matched. Run plainly (the unload check), under the
// sanitizers and under valgrind.
#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include "support/reference.h"
#include "vorn_gpu_vulkan.h"

namespace {

// Each pointer takes its type from the header's declaration through decltype, so a changed
// signature there reaches the calls below at compile time. The pointers are valid only until
// dlclose.
struct Exports {
  decltype(&vg_set_precision) set_precision;
  decltype(&vg_get_precision) get_precision;
  decltype(&vg_fft2d) fft2d;
  decltype(&vg_fft_project) fft_project;
  decltype(&vg_self_test) self_test;
  decltype(&vg_last_error) last_error;
};

template <class F>
bool bind(void* library, const char* name, F& out) {
  // F is deduced from the member passed in, so the untyped address gets that export's own
  // signature.
  out = reinterpret_cast<F>(dlsym(library, name));
  if (!out) std::fprintf(stderr, "missing export %s\n", name);
  return out != nullptr;
}

// Returns false in every case, so a check can end with "return fail(...)" or chain it after "||".
bool fail(const Exports& vg, const char* what) {
  char text[512] = {};
  const int code = vg.last_error(text, sizeof text);
  std::fprintf(stderr, "%s failed: %d %s\n", what, code, text);
  return false;
}

bool transform(const Exports& vg, int precision) {
  constexpr int nx = 12, ny = 10;
  vg.set_precision(precision);
  if (vg.get_precision() != precision) return fail(vg, "vg_get_precision");
  const ref::Field in = ref::random_field(nx * ny, 5u + static_cast<uint32_t>(precision));
  // The transform overwrites z, so the input stays in its own copy for the reference result.
  ref::Field z = in;
  if (vg.fft2d(nx, ny, 0, z.data()) != 0) return fail(vg, "vg_fft2d");
  const double err = ref::rel_l2(z, ref::expected_fft2d(nx, ny, in, false));
  // Written as a negated "less than" so that a NaN error fails too; "err >= limit" would let it
  // pass.
  if (!(err < (precision == 1 ? 1e-5 : 1e-12))) {
    std::fprintf(stderr, "vg_fft2d in precision %d: relative error %g\n", precision, err);
    return false;
  }
  return true;
}

bool projection(const Exports& vg) {
  constexpr int nx = 8, ny = 6, iters = 3, flags = 1;
  // The single precision transform runs before this in main, and the 1e-12 limit below needs
  // precision 0 again.
  vg.set_precision(0);
  const ref::Field z0 = ref::random_field(nx * ny, 7);
  const std::vector<double> window = ref::random_reals(nx * ny, 0.0, 1.0, 8);
  std::vector<unsigned char> mask(nx * ny, 0);
  // Marks indices 0, 5, ..., 45 of the 48 points, ten in all.
  for (size_t j = 0; j < mask.size(); j += 5) mask[j] = 1;
  ref::Field z = ref::random_field(nx * ny, 9);
  // Computed before the call, which overwrites z with its result.
  const ref::Field want = ref::project_model(nx, ny, iters, flags, z, window, z0.data(), mask.data());
  if (vg.fft_project(nx, ny, iters, flags, z.data(), window.data(), z0.data(), mask.data()) != 0)
    return fail(vg, "vg_fft_project");
  const double err = ref::rel_l2(z, want);
  if (!(err < 1e-12)) {
    std::fprintf(stderr, "vg_fft_project: relative error %g\n", err);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <libvorn_gpu_vulkan.so>\n", argv[0]);
    return 2;
  }
  // RTLD_NOW makes unresolved functions fail here instead of at a first call; RTLD_LOCAL keeps the
  // library's symbols out of later lookups.
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  Exports vg{};
  if (!bind(library, "vg_set_precision", vg.set_precision) ||
      !bind(library, "vg_get_precision", vg.get_precision) || !bind(library, "vg_fft2d", vg.fft2d) ||
      !bind(library, "vg_fft_project", vg.fft_project) || !bind(library, "vg_self_test", vg.self_test) ||
      !bind(library, "vg_last_error", vg.last_error))
    return 4;

  char name[256] = {};
  double memory = 0.0;
  // Stops at the first failed check. The self test reports success as 1, where the other calls use
  // 0.
  const bool ok = transform(vg, 0) && transform(vg, 1) && projection(vg) &&
                  (vg.self_test(name, sizeof name, &memory) == 1 || fail(vg, "vg_self_test"));
  if (ok) std::printf("%s: transforms, projection and self test passed\n", name);
  // Runs after failed checks too, and a failed close exits with 5 whatever ok says.
  if (dlclose(library) != 0) {
    std::fprintf(stderr, "dlclose: %s\n", dlerror());
    return 5;
  }
  return ok ? 0 : 1;
}
