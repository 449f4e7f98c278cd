// End-to-end check of the device: a fixed 12 x 10 signal against a host DFT.
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/engine.h"

namespace vg {

std::vector<double> self_test_signal() {
  std::vector<double> s(2 * kTestNx * kTestNy);
  for (int k = 0; k < kTestNx * kTestNy; ++k) {
    s[2 * k] = std::sin(static_cast<double>(k) * 0.37) + 0.1 * static_cast<double>(k % 7);
    s[2 * k + 1] = std::cos((0.11 * k) * k);
  }
  return s;
}

std::vector<double> self_test_reference(const std::vector<double>& signal) {
  std::vector<double> ref(2 * kTestNx * kTestNy);
  for (int ky = 0; ky < kTestNy; ++ky) {
    for (int kx = 0; kx < kTestNx; ++kx) {
      double re = 0.0, im = 0.0;
      for (int y = 0; y < kTestNy; ++y) {
        for (int x = 0; x < kTestNx; ++x) {
          const double theta = (static_cast<double>(x * kx) / kTestNx + static_cast<double>(y * ky) / kTestNy) *
                               -6.283185307179586;
          const double c = std::cos(theta), s = std::sin(theta);
          const double a = signal[2 * (y * kTestNx + x)], b = signal[2 * (y * kTestNx + x) + 1];
          re += a * c - b * s;
          im += a * s + b * c;
        }
      }
      ref[2 * (ky * kTestNx + kx)] = re;
      ref[2 * (ky * kTestNx + kx) + 1] = im;
    }
  }
  return ref;
}

int self_test(char* name, int name_size, double* memory_gb) {
  const std::vector<double> signal = self_test_signal();
  const std::vector<double> ref = self_test_reference(signal);
  std::vector<double> forward = signal, back;
  std::string device_name;
  double device_memory = 0.0;
  // Both transforms and the verdict share one precision: a request changed by
  // another thread in between must not mix single- and double-precision runs.
  int precision = 0;
  with_session(kTestNx, kTestNy, 1, [&](Session& s) {
    run_fft2d(s, false, forward.data());
    back = forward;
    run_fft2d(s, true, back.data());
    precision = s.precision;
    device_name = s.device.name;
    device_memory = s.device.memory_gb;
  });

  double err = 0.0, energy = 0.0;
  for (size_t i = 0; i < ref.size(); i += 2) {
    const double dr = forward[i] - ref[i], di = forward[i + 1] - ref[i + 1];
    err += dr * dr + di * di;
    energy += ref[i] * ref[i] + ref[i + 1] * ref[i + 1];
  }
  const double relative = std::sqrt(err / energy);

  // The largest difference; unlike fmax, a NaN anywhere is kept, so that the
  // test below fails on it.
  double round_trip = 0.0;
  for (size_t i = 0; i < signal.size(); ++i) {
    const double d = std::fabs(back[i] - signal[i]);
    if (std::isnan(d) || d > round_trip) round_trip = d;
  }

  const double tolerance = precision == 1 ? 1e-5 : 1e-12;
  // Written so that a NaN error fails the test instead of slipping through.
  if (!(relative <= tolerance) || !(round_trip <= 10.0 * tolerance)) {
    char text[160];
    std::snprintf(text, sizeof text, "FFT self test failed (relative error %.3g, round trip %.3g)",
                  relative, round_trip);
    set_error(-70, text);
    return 0;
  }
  if (name && name_size > 0)
    std::snprintf(name, static_cast<size_t>(name_size), "%s (Vulkan%s)", device_name.c_str(),
                  precision == 1 ? ", FP32" : ", FP64");
  if (memory_gb) *memory_gb = device_memory;
  return 1;
}

}  // namespace vg
