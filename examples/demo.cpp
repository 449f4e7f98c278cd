// vorn_demo: recovers a band-limited image from 40 % of its samples with the
// library's alternating projection, and writes pictures of every stage.
//
//   vorn_demo [output folder]      (default ./vorn_demo_out)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>

#include "vorn_gpu_vulkan.h"

namespace {

constexpr int kSize = 256;            // image is kSize x kSize
constexpr int kBand = 40;             // highest spatial frequency in the image
constexpr double kKnown = 0.4;        // fraction of samples kept
constexpr int kIterations = 150;
constexpr int kReportEvery = 10;
constexpr int kFlagReal = 1;          // the image is real: drop imaginary parts
constexpr double kGoodEnough = 1e-3;  // relative error a converged recovery reaches
constexpr int kCpuOnlyStatus = 3;     // exit status of the device-choice child

using Complex = std::complex<double>;  // same layout as the library's (re, im) pairs
using Image = std::vector<double>;

double* raw(std::vector<Complex>& v) { return reinterpret_cast<double*>(v.data()); }

[[noreturn]] void fail(const char* what, int rc) {
  char msg[512];
  vg_last_error(msg, sizeof msg);
  throw std::runtime_error(std::string(what) + " failed (" + std::to_string(rc) + "): " + msg);
}

void check(int rc, const char* what) {
  if (rc != 0) fail(what, rc);
}

// The device is chosen once per process, so the automatic choice is tried in a
// child first. Without a GPU but with a usable CPU device as device 0 it fails
// with "No suitable Vulkan GPU; #0 <name>: CPU device, used only when chosen
// with VORN_VULKAN_DEVICE=0"; the CPU device is then chosen explicitly.
void choose_device() {
  if (std::getenv("VORN_VULKAN_DEVICE")) return;
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    char msg[512] = "";
    bool cpu_only = vg_get_precision() < 0 && vg_last_error(msg, sizeof msg) == -41 &&
                    std::strncmp(msg, "No suitable Vulkan GPU;", 23) == 0 &&
                    std::strstr(msg, "CPU device, used only when chosen with VORN_VULKAN_DEVICE=0");
    _exit(cpu_only ? kCpuOnlyStatus : 0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCpuOnlyStatus) {
    std::printf("No Vulkan GPU found: using the CPU Vulkan device (VORN_VULKAN_DEVICE=0)\n");
    setenv("VORN_VULKAN_DEVICE", "0", 1);
  }
}

// Signed frequency of FFT bin k.
int frequency(int k) { return k <= kSize / 2 ? k : k - kSize; }

bool in_band(int kx, int ky) {
  int fx = frequency(kx), fy = frequency(ky);
  return fx * fx + fy * fy <= kBand * kBand;
}

// Real image with random spectral content inside the band only.
Image make_image() {
  std::mt19937 rng(2024);
  std::normal_distribution<double> normal;
  std::vector<Complex> field(kSize * kSize);
  for (int ky = 0; ky < kSize; ++ky)
    for (int kx = 0; kx < kSize; ++kx)
      if (in_band(kx, ky)) field[ky * kSize + kx] = {normal(rng), normal(rng)};
  check(vg_fft2d(kSize, kSize, 1, raw(field)), "vg_fft2d");
  Image image(field.size());
  std::transform(field.begin(), field.end(), image.begin(), [](Complex c) { return c.real(); });
  return image;
}

// log10(1 + |F|), zero frequency moved to the centre for display.
Image log_spectrum(const Image& image) {
  std::vector<Complex> f(image.begin(), image.end());
  check(vg_fft2d(kSize, kSize, 0, raw(f)), "vg_fft2d");
  Image shown(f.size());
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      shown[((y + kSize / 2) % kSize) * kSize + (x + kSize / 2) % kSize] =
          std::log10(1.0 + std::abs(f[y * kSize + x]));
  return shown;
}

std::vector<unsigned char> random_mask() {
  std::vector<int> order(kSize * kSize);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<unsigned char> mask(order.size(), 0);
  std::for_each(order.begin(), order.begin() + std::lround(kKnown * order.size()),
                [&](int i) { mask[i] = 1; });
  return mask;
}

double relative_error(const std::vector<Complex>& z, const Image& image) {
  double err = 0.0, ref = 0.0;
  for (size_t i = 0; i < image.size(); ++i) {
    err += std::norm(z[i] - image[i]);
    ref += image[i] * image[i];
  }
  return std::sqrt(err / ref);
}

struct Picture {
  std::vector<unsigned char> rgb = std::vector<unsigned char>(3 * kSize * kSize);
  void grey(size_t i, double v, double lo, double hi) {
    double t = std::clamp((v - lo) / (hi - lo), 0.0, 1.0);
    std::fill_n(&rgb[3 * i], 3, static_cast<unsigned char>(std::lround(255 * t)));
  }
  void save(const std::filesystem::path& path) const {
    if (!stbi_write_png(path.c_str(), kSize, kSize, 3, rgb.data(), 3 * kSize))
      throw std::runtime_error("cannot write " + path.string());
    std::printf("wrote %s\n", path.c_str());
  }
};

Picture grey_picture(const Image& values, double lo, double hi) {
  Picture p;
  for (size_t i = 0; i < values.size(); ++i) p.grey(i, values[i], lo, hi);
  return p;
}

int run(const std::filesystem::path& out) {
  std::filesystem::create_directories(out);
  choose_device();
  char device[256];
  double memory_gb = 0.0;
  if (!vg_self_test(device, sizeof device, &memory_gb)) fail("vg_self_test", vg_last_error(nullptr, 0));
  std::printf("Device: %s, %.2f GiB\n", device, memory_gb);

  const Image image = make_image();
  const auto [lo_it, hi_it] = std::minmax_element(image.begin(), image.end());
  const double lo = *lo_it, hi = *hi_it;
  grey_picture(image, lo, hi).save(out / "original.png");
  const Image spectrum = log_spectrum(image);
  grey_picture(spectrum, 0.0, *std::max_element(spectrum.begin(), spectrum.end()))
      .save(out / "spectrum.png");

  const std::vector<unsigned char> mask = random_mask();
  std::vector<Complex> z0(image.begin(), image.end()), z(image.size());
  Picture masked;
  for (size_t i = 0; i < image.size(); ++i) {
    if (mask[i]) {
      z[i] = image[i];
      masked.grey(i, image[i], lo, hi);
    } else {
      masked.rgb[3 * i] = 128;  // missing samples in dark red
    }
  }
  masked.save(out / "masked.png");

  Image window(image.size());
  for (int ky = 0; ky < kSize; ++ky)
    for (int kx = 0; kx < kSize; ++kx) window[ky * kSize + kx] = in_band(kx, ky) ? 1.0 : 0.0;

  std::printf("Recovering %d%% missing samples of a %dx%d image (band %d)\n",
              static_cast<int>(std::lround(100 * (1 - kKnown))), kSize, kSize, kBand);
  double err = relative_error(z, image);
  std::printf("iteration %4d  relative error %.3e\n", 0, err);
  for (int done = 0; done < kIterations; done += kReportEvery) {
    check(vg_fft_project(kSize, kSize, kReportEvery, kFlagReal, raw(z), window.data(), raw(z0),
                         mask.data()),
          "vg_fft_project");
    err = relative_error(z, image);
    std::printf("iteration %4d  relative error %.3e\n", done + kReportEvery, err);
  }
  Image recovered(z.size());
  std::transform(z.begin(), z.end(), recovered.begin(), [](Complex c) { return c.real(); });
  grey_picture(recovered, lo, hi).save(out / "recovered.png");

  if (err > kGoodEnough) {
    std::printf("recovery did not converge (relative error %.3e)\n", err);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc > 1 ? argv[1] : "vorn_demo_out");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorn_demo: %s\n", e.what());
    return 1;
  }
}
