// An accuracy oracle: the 2-D DFT computed in long double (64-bit mantissa) by
// plain mixed-radix recursion, with its own roots from cosl/sinl. Its error is
// about 2^11 times below a double-precision FFT's, so against it the errors of
// the library and of FFTW can be told apart.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "support/reference.h"

namespace oracle {

struct Cld {
  long double re, im;
};

// Unnormalised DFT of length n, exponent sign -1 (forward) or +1 (inverse).
class Dft1d {
 public:
  Dft1d(size_t n, int sign) : n_(n), roots_(n), scratch_(n), result_(n) {
    const long double two_pi = 6.283185307179586476925286766559005768L;
    for (size_t k = 0; k < n; ++k) {
      const long double a = two_pi * static_cast<long double>(k) / static_cast<long double>(n);
      roots_[k] = {cosl(a), sign * sinl(a)};
    }
  }

  // Transforms the n values at in[0], in[stride], ... in place.
  void run(Cld* in, size_t stride) {
    transform(in, stride, n_, result_.data(), scratch_.data(), 1);
    for (size_t k = 0; k < n_; ++k) in[k * stride] = result_[k];
  }

 private:
  static size_t smallest_factor(size_t n) {
    for (size_t p = 2; p * p <= n; ++p)
      if (n % p == 0) return p;
    return n;
  }

  // Decimation in time by the smallest factor p of n: the p sub-transforms of
  // every p-th input go to scratch (each using its block of dst as its own
  // scratch), then dst[k + m q] = sum_r w^(r (k + m q)) sub_r[k].
  void transform(const Cld* in, size_t stride, size_t n, Cld* dst, Cld* scratch,
                 size_t root_step) {
    if (n == 1) {
      dst[0] = in[0];
      return;
    }
    const size_t p = smallest_factor(n);
    const size_t m = n / p;
    for (size_t r = 0; r < p; ++r)
      transform(in + r * stride, stride * p, m, scratch + r * m, dst + r * m, root_step * p);
    for (size_t k = 0; k < n; ++k) {
      Cld sum{0.0L, 0.0L};
      for (size_t r = 0; r < p; ++r) {
        const Cld w = roots_[(r * k) % n * root_step];
        const Cld x = scratch[r * m + k % m];
        sum.re += x.re * w.re - x.im * w.im;
        sum.im += x.re * w.im + x.im * w.re;
      }
      dst[k] = sum;
    }
  }

  size_t n_;
  std::vector<Cld> roots_;
  std::vector<Cld> scratch_;
  std::vector<Cld> result_;
};

// Interleaved (re, im) pairs like ref::Field, kept in long double.
using Field = std::vector<long double>;

// Unnormalised 2-D DFT of ny rows of nx values, in place.
inline void dft2d_in_place(int nx, int ny, std::vector<Cld>& z, bool inverse) {
  const size_t w = static_cast<size_t>(nx), h = static_cast<size_t>(ny);
  const int sign = inverse ? 1 : -1;
  Dft1d rows(w, sign);
  for (size_t y = 0; y < h; ++y) rows.run(&z[y * w], 1);
  Dft1d columns(h, sign);
  for (size_t x = 0; x < w; ++x) columns.run(&z[x], w);
}

inline std::vector<Cld> to_cld(const ref::Field& f) {
  std::vector<Cld> z(f.size() / 2);
  for (size_t i = 0; i < z.size(); ++i) z[i] = {f[2 * i], f[2 * i + 1]};
  return z;
}

inline Field to_field(const std::vector<Cld>& z) {
  Field out(2 * z.size());
  for (size_t i = 0; i < z.size(); ++i) {
    out[2 * i] = z[i].re;
    out[2 * i + 1] = z[i].im;
  }
  return out;
}

// What vg_fft2d computes: forward unscaled, inverse scaled by 1 / (nx ny).
inline Field dft2d(int nx, int ny, const ref::Field& in, bool inverse) {
  std::vector<Cld> z = to_cld(in);
  dft2d_in_place(nx, ny, z, inverse);
  const long double scale = inverse ? 1.0L / (static_cast<long double>(nx) * ny) : 1.0L;
  for (Cld& v : z) v = {v.re * scale, v.im * scale};
  return to_field(z);
}

// What vg_fft_project computes, the same model as ref::project_model.
inline Field project(int nx, int ny, int iters, int flags, const ref::Field& start,
                     const std::vector<double>& window, const double* z0,
                     const unsigned char* mask) {
  std::vector<Cld> z = to_cld(start);
  const long double scale = 1.0L / (static_cast<long double>(nx) * ny);
  for (int left = iters; left >= 1; --left) {
    dft2d_in_place(nx, ny, z, false);
    for (size_t j = 0; j < z.size(); ++j) {
      const long double w = window[j] * scale;
      z[j] = {z[j].re * w, z[j].im * w};
    }
    dft2d_in_place(nx, ny, z, true);
    if (left == 1 && (flags & 2)) break;
    for (size_t j = 0; j < z.size(); ++j) {
      if (mask && mask[j])
        z[j] = {z0[2 * j], z0[2 * j + 1]};
      else if (flags & 1)
        z[j].im = 0.0L;
    }
  }
  return to_field(z);
}

// ||got - want|| / ||want|| over all parts, in long double.
inline double rel_l2(const ref::Field& got, const Field& want) {
  long double err = 0.0L, norm = 0.0L;
  for (size_t i = 0; i < want.size(); ++i) {
    const long double d = got[i] - want[i];
    err += d * d;
    norm += want[i] * want[i];
  }
  return static_cast<double>(sqrtl(err / norm));
}

// An error as the tests record it in their reports ("%.3e").
inline std::string error_text(double e) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3e", e);
  return text;
}

}  // namespace oracle
