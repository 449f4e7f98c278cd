// Host references for the numerical tests: FFTW transforms, the relative L2
// error, random data and a host model of the projection loop.
#pragma once

#include <fftw3.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace ref {

// Interleaved complex doubles; element (x, y) of an nx x ny field sits at
// complex index y*nx + x, as in the library's interface.
using Field = std::vector<double>;

// `count` complex values with both parts uniform in [-1, 1).
inline Field random_field(size_t count, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  Field f(2 * count);
  for (double& v : f) v = dist(gen);
  return f;
}

// `count` reals uniform in [lo, hi).
inline std::vector<double> random_reals(size_t count, double lo, double hi, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> r(count);
  for (double& v : r) v = dist(gen);
  return r;
}

// The values as single-precision device data holds them.
inline Field rounded_to_float(Field values) {
  for (double& v : values) v = static_cast<float>(v);
  return values;
}

// Unnormalised 2-D DFT; sign is FFTW_FORWARD or FFTW_BACKWARD.
inline Field fftw_2d(int nx, int ny, Field data, int sign) {
  auto* p = reinterpret_cast<fftw_complex*>(data.data());
  fftw_plan plan = fftw_plan_dft_2d(ny, nx, p, p, sign, FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  return data;
}

// What vg_fft2d must produce: forward unscaled, inverse scaled by 1/(nx*ny).
inline Field expected_fft2d(int nx, int ny, Field data, bool inverse) {
  data = fftw_2d(nx, ny, std::move(data), inverse ? FFTW_BACKWARD : FFTW_FORWARD);
  if (inverse) {
    const double scale = 1.0 / (static_cast<double>(nx) * static_cast<double>(ny));
    for (double& v : data) v *= scale;
  }
  return data;
}

// What vg_fft2d_many must produce for `count` nx x ny arrays back to back:
// FFTW's batched plan, the inverse scaled by 1/(nx*ny).
inline Field expected_fft2d_many(int nx, int ny, int count, Field data, bool inverse) {
  const int n[2] = {ny, nx};
  const int dist = nx * ny;
  auto* p = reinterpret_cast<fftw_complex*>(data.data());
  fftw_plan plan = fftw_plan_many_dft(2, n, count, p, nullptr, 1, dist, p, nullptr, 1, dist,
                                      inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  if (inverse) {
    const double scale = 1.0 / (static_cast<double>(nx) * static_cast<double>(ny));
    for (double& v : data) v *= scale;
  }
  return data;
}

// What vg_rfft2d must produce for `count` real nx x ny arrays back to back:
// their complex transforms' entries with x <= nx / 2, rows of nx / 2 + 1.
inline Field expected_rfft2d(int nx, int ny, int count, const std::vector<double>& in) {
  const size_t width = static_cast<size_t>(nx / 2 + 1), row = static_cast<size_t>(nx);
  Field z(2 * in.size());
  for (size_t i = 0; i < in.size(); ++i) z[2 * i] = in[i];
  z = expected_fft2d_many(nx, ny, count, std::move(z), false);
  Field out(2 * width * static_cast<size_t>(ny) * static_cast<size_t>(count));
  for (size_t line = 0; line < static_cast<size_t>(ny) * static_cast<size_t>(count); ++line)
    for (size_t k = 0; k < 2 * width; ++k) out[2 * width * line + k] = z[2 * row * line + k];
  return out;
}

// What vg_irfft2d must produce for `count` half spectra back to back, as
// numpy.fft.irfft2 does: the first (and, for even nx, the last) column loses
// the part no real array's spectrum has (it is made Hermitian, a[y] =
// conj(a[ny - y])), the other half of the spectrum is filled in as the
// conjugates, and the real parts of its inverse remain.
inline std::vector<double> expected_irfft2d(int nx, int ny, int count, const Field& in) {
  const size_t width = static_cast<size_t>(nx / 2 + 1), rows = static_cast<size_t>(ny);
  auto at = [&](size_t image, size_t x, size_t y) { return 2 * ((image * rows + y) * width + x); };
  auto mirrored = [&](size_t y) { return (rows - y) % rows; };
  Field half = in;
  for (size_t image = 0; image < static_cast<size_t>(count); ++image)
    for (const int column : {0, nx / 2}) {
      if (column == nx / 2 && nx % 2 != 0) continue;
      for (size_t y = 0; y < rows; ++y) {
        const size_t a = at(image, static_cast<size_t>(column), y);
        const size_t b = at(image, static_cast<size_t>(column), mirrored(y));
        half[a] = (in[a] + in[b]) / 2;
        half[a + 1] = (in[a + 1] - in[b + 1]) / 2;
      }
    }
  const size_t nxs = static_cast<size_t>(nx);
  Field full(2 * nxs * rows * static_cast<size_t>(count));
  for (size_t image = 0; image < static_cast<size_t>(count); ++image)
    for (size_t y = 0; y < rows; ++y)
      for (size_t x = 0; x < nxs; ++x) {
        double* e = &full[2 * ((image * rows + y) * nxs + x)];
        if (x < width) {
          e[0] = half[at(image, x, y)];
          e[1] = half[at(image, x, y) + 1];
        } else {
          const size_t mirror = at(image, nxs - x, mirrored(y));
          e[0] = half[mirror];
          e[1] = -half[mirror + 1];
        }
      }
  full = expected_fft2d_many(nx, ny, count, std::move(full), true);
  std::vector<double> out(full.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = full[2 * i];
  return out;
}

// ||got - want|| / ||want|| over all parts.
inline double rel_l2(const std::vector<double>& got, const std::vector<double>& want) {
  double err = 0.0;
  double norm = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = got[i] - want[i];
    err += d * d;
    norm += want[i] * want[i];
  }
  return std::sqrt(err / norm);
}

// Host model of vg_fft_project: per iteration z <- IFFT(window/(nx*ny) * FFT(z)),
// then marked samples <- z0 and, with flags bit 0, unmarked samples made real;
// flags bit 1 leaves out the constraint of the last iteration.
inline Field project_model(int nx, int ny, int iters, int flags, Field z,
                           const std::vector<double>& window, const double* z0,
                           const unsigned char* mask) {
  const size_t n = static_cast<size_t>(nx) * static_cast<size_t>(ny);
  const double scale = 1.0 / (static_cast<double>(nx) * static_cast<double>(ny));
  for (int left = iters; left >= 1; --left) {
    z = fftw_2d(nx, ny, std::move(z), FFTW_FORWARD);
    for (size_t j = 0; j < n; ++j) {
      const double w = window[j] * scale;
      z[2 * j] *= w;
      z[2 * j + 1] *= w;
    }
    z = fftw_2d(nx, ny, std::move(z), FFTW_BACKWARD);
    if (left == 1 && (flags & 2)) break;
    for (size_t j = 0; j < n; ++j) {
      if (mask && mask[j]) {
        z[2 * j] = z0[2 * j];
        z[2 * j + 1] = z0[2 * j + 1];
      } else if (flags & 1) {
        z[2 * j + 1] = 0.0;
      }
    }
  }
  return z;
}

// project_model for real z and z0 and a symmetric window, on FFTW's real
// transforms: the same loop as a real-input library would run it.
inline Field project_model_real(int nx, int ny, int iters, int flags, Field start,
                                const std::vector<double>& window, const double* z0,
                                const unsigned char* mask) {
  const size_t n = static_cast<size_t>(nx) * static_cast<size_t>(ny);
  const int width = nx / 2 + 1;
  std::vector<double> x(n), spectrum(2 * static_cast<size_t>(width) * ny);
  for (size_t j = 0; j < n; ++j) x[j] = start[2 * j];
  auto* c = reinterpret_cast<fftw_complex*>(spectrum.data());
  fftw_plan forward = fftw_plan_dft_r2c_2d(ny, nx, x.data(), c, FFTW_ESTIMATE);
  fftw_plan inverse = fftw_plan_dft_c2r_2d(ny, nx, c, x.data(), FFTW_ESTIMATE);
  const double scale = 1.0 / static_cast<double>(n);
  for (int left = iters; left >= 1; --left) {
    fftw_execute(forward);
    for (int y = 0; y < ny; ++y)
      for (int k = 0; k < width; ++k) {
        const double w = window[static_cast<size_t>(y) * nx + k] * scale;
        spectrum[2 * (static_cast<size_t>(y) * width + k)] *= w;
        spectrum[2 * (static_cast<size_t>(y) * width + k) + 1] *= w;
      }
    fftw_execute(inverse);
    if (left == 1 && (flags & 2)) break;
    for (size_t j = 0; j < n; ++j)
      if (mask && mask[j]) x[j] = z0[2 * j];
  }
  fftw_destroy_plan(forward);
  fftw_destroy_plan(inverse);
  Field z(2 * n, 0.0);
  for (size_t j = 0; j < n; ++j) z[2 * j] = x[j];
  return z;
}

}  // namespace ref
