// The exported functions and the frame that turns every exception into a
// code and a per-thread message.
#include <cstdio>
#include <exception>

#include "engine/engine.h"
#include "include/vorn_gpu_vulkan.h"

namespace vg {

namespace {

// Clears the thread's error, runs body, and after an exception records it and
// returns on_error(code), code being the gx::Error's or -1.
template <class Body, class OnError>
auto guarded(Body body, OnError on_error) -> decltype(body()) {
  clear_error();
  try {
    return body();
  } catch (const gx::Error& e) {
    set_error(e.code, e.what());
    return on_error(e.code);
  } catch (const std::exception& e) {
    set_error(-1, e.what());
    return on_error(-1);
  } catch (...) {
    set_error(-1, "unknown error");
    return on_error(-1);
  }
}

int code_or_minus_one(int code) { return code != 0 ? code : -1; }

}  // namespace

}  // namespace vg

extern "C" {

VG_API int vg_abi_version(void) { return 1; }

VG_API int vg_last_error(char* buf, int size) {
  if (buf && size > 0) std::snprintf(buf, static_cast<size_t>(size), "%s", vg::last_error_text().c_str());
  return vg::last_error_code();
}

VG_API void vg_set_precision(int precision) { gx::set_requested_precision(precision); }

VG_API int vg_get_precision(void) {
  // Read under the device lock: without g_mutex, a lost device may be replaced meanwhile.
  return vg::guarded(
      [] {
        vg::register_kernels();
        return gx::with_device(gx::effective_precision);
      },
      [](int) { return -1; });
}

VG_API int vg_fft_supported(int n) { return n == 1 || !vg::factor(n).empty() ? 1 : 0; }

VG_API int vg_fft2d(int nx, int ny, int inverse, double* data) {
  return vg::guarded([&] { return vg::fft2d(nx, ny, inverse != 0, data); }, vg::code_or_minus_one);
}

VG_API int vg_fft2d_many(int nx, int ny, int count, int inverse, double* data) {
  return vg::guarded([&] { return vg::fft2d_many(nx, ny, count, inverse != 0, data); },
                     vg::code_or_minus_one);
}

VG_API int vg_rfft2d(int nx, int ny, int count, const double* in, double* out) {
  return vg::guarded([&] { return vg::rfft2d(nx, ny, count, in, out); }, vg::code_or_minus_one);
}

VG_API int vg_irfft2d(int nx, int ny, int count, const double* in, double* out) {
  return vg::guarded([&] { return vg::irfft2d(nx, ny, count, in, out); }, vg::code_or_minus_one);
}

VG_API int vg_fft_project(int nx, int ny, int iters, int flags, double* z, const double* window,
                          const double* z0, const unsigned char* mask) {
  return vg::guarded([&] { return vg::fft_project(nx, ny, iters, flags, z, window, z0, mask); },
                     vg::code_or_minus_one);
}

VG_API int vg_self_test(char* name, int name_size, double* memory_gb) {
  return vg::guarded([&] { return vg::self_test(name, name_size, memory_gb); },
                     [](int) { return 0; });
}

}  // extern "C"
