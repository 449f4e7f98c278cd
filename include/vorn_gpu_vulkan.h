/*
 * libvorn_gpu_vulkan: 2-D complex FFTs and an alternating-projection loop on a
 * Vulkan 1.2 compute device.
 *
 * Arrays are interleaved complex doubles (real, imaginary), row after row with
 * nx as the fast axis: element (x, y) is at complex index y*nx + x. Axis
 * lengths must be products of 2, 3, 5 and 7 (1 is allowed).
 *
 * Every function may be called from any thread. GPU work is serialised by one
 * library-wide lock; the last error is kept per thread. Non-zero returns of
 * vg_fft2d / vg_fft2d_many / vg_rfft2d / vg_irfft2d / vg_fft_project are failures: negative codes are
 * the library's own conditions, codes of 3000 + |VkResult| are failed Vulkan
 * calls.
 */
#ifndef VORN_GPU_VULKAN_H
#define VORN_GPU_VULKAN_H

#if defined(VORN_GPU_VULKAN_BUILDING)
#  define VG_API __attribute__((visibility("default")))
#else
#  define VG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this exported interface: always 1. Needs no device. */
VG_API int vg_abi_version(void);

/* Copies the calling thread's last error message into buf (at most size-1
 * characters and a NUL; nothing when buf is NULL or size <= 0) and returns its
 * code, 0 when the last guarded call succeeded. Reading does not clear it. */
VG_API int vg_last_error(char* buf, int size);

/* Requests a precision for later transforms: 0 double, 1 single, negative
 * automatic (single exactly when the device lacks FP64 shaders). Only 1
 * selects single precision. VORN_GPU_PRECISION overrides the request. */
VG_API void vg_set_precision(int precision);

/* Effective precision (0 double, 1 single, or the raw request when >= 0).
 * Creates the device on first use; -1 on failure (see vg_last_error). */
VG_API int vg_get_precision(void);

/* 1 if an axis of length n can be transformed (n = 1 or 2^a 3^b 5^c 7^d),
 * else 0. Needs no device and leaves the error state alone. */
VG_API int vg_fft_supported(int n);

/* In-place 2-D FFT of nx*ny complex doubles at data (2*nx*ny doubles).
 * Forward: negative exponent, unscaled; inverse (inverse != 0): scaled by
 * 1/(nx*ny). Returns 0, -2 (bad arguments), -60 (unsupported size) or the
 * code of a device failure. */
VG_API int vg_fft2d(int nx, int ny, int inverse, double* data);

/* Since library version 1.1.0. In-place 2-D FFTs of count arrays of nx*ny
 * complex doubles stored one after the other at data (2*nx*ny*count
 * doubles), each transformed as vg_fft2d would. The stack goes to the device
 * in pieces of as many whole arrays as its memory takes, each piece written
 * back only after all of it was computed and read back: after a failure the
 * arrays before some index k are transformed and the others unchanged, and
 * the message (vg_last_error) ends with "images before k transformed, the
 * others unchanged". Returns 0, -2 (bad arguments, count < 1 among them),
 * -60 (unsupported size) or the code of a device failure. */
VG_API int vg_fft2d_many(int nx, int ny, int count, int inverse, double* data);

/* Since library version 1.2.0. 2-D FFTs of count real arrays of nx*ny
 * doubles at in (nx*ny*count doubles), each to its half spectrum at out:
 * ny rows of nx/2+1 complex doubles (2*(nx/2+1)*ny*count doubles), the
 * entries of the full transform with x <= nx/2 (the others are their
 * conjugates), numpy.fft.rfft2's layout. Unscaled, negative exponent; in and
 * out must not overlap. A stack goes through in pieces as vg_fft2d_many's,
 * with the same message after a failure (images before k written, the others
 * untouched). Returns 0, -2 (bad arguments, overlapping arrays among them),
 * -60 (unsupported size) or the code of a device failure. */
VG_API int vg_rfft2d(int nx, int ny, int count, const double* in, double* out);

/* Since library version 1.2.0. The inverse of vg_rfft2d: count half spectra
 * (2*(nx/2+1)*ny*count doubles) at in to count real arrays of nx*ny at out,
 * scaled by 1/(nx*ny); nx is the real arrays' row length, so odd lengths
 * work. As numpy.fft.irfft2, the imaginary parts a real array's spectrum
 * cannot have are ignored: those of the first (and, for even nx, the last)
 * entry of each row once the columns are transformed. in is not modified.
 * Returns as vg_rfft2d. */
VG_API int vg_irfft2d(int nx, int ny, int count, const double* in, double* out);

/* iters iterations of z <- constrain(IFFT(window * FFT(z))) on nx*ny complex
 * doubles z. window: nx*ny real spectral weights (zero frequency first).
 * mask (nx*ny bytes, may be NULL): nonzero marks known samples, which are reset
 * to z0 (nx*ny complex doubles; required when mask is given).
 * flags bit 0: make unmarked samples real; bit 1: skip the constraint of the
 * last iteration. iters == 0 returns 0 without touching the device.
 * Returns 0, -2, -60 or the code of a device failure. */
VG_API int vg_fft_project(int nx, int ny, int iters, int flags, double* z,
                          const double* window, const double* z0,
                          const unsigned char* mask);

/* Transforms a fixed 12x10 signal on the device and checks it against a host
 * DFT. Returns 1 on success and then writes "<device> (Vulkan, FP64|FP32)"
 * into name (cut to name_size-1 characters; name may be NULL) and the device
 * memory in GiB into *memory_gb (may be NULL). Returns 0 on failure, writing
 * neither; the reason is in vg_last_error (-70 for a wrong result). */
VG_API int vg_self_test(char* name, int name_size, double* memory_gb);

#ifdef __cplusplus
}
#endif

#endif /* VORN_GPU_VULKAN_H */
