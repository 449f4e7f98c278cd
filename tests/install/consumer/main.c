/* Smallest program built against an installed libvorn_gpu_vulkan: checks the
 * interface version, the size rule and, with --fft, a transform, a stack of
 * two and a real transform there and back on the device against the closed
 * form of a shifted impulse. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <vorn_gpu_vulkan.h>

enum { NX = 6, NY = 4, X0 = 1, Y0 = 3 };

static int failed(const char* call, int rc) {
  char msg[256];
  vg_last_error(msg, (int)sizeof msg);
  fprintf(stderr, "%s failed: %d %s\n", call, rc, msg);
  return 1;
}

/* Image 0 through vg_fft2d, images 1 and 2 as a stack through vg_fft2d_many. */
static int check_fft(void) {
  static double data[3][2 * NX * NY];
  for (int i = 0; i < 3; ++i) data[i][2 * (Y0 * NX + X0)] = 1.0;
  int rc = vg_fft2d(NX, NY, 0, data[0]);
  if (rc != 0) return failed("vg_fft2d", rc);
  rc = vg_fft2d_many(NX, NY, 2, 0, data[1]);
  if (rc != 0) return failed("vg_fft2d_many", rc);
  /* The forward transform of an impulse at (X0, Y0) is exp(-2 pi i (kx X0 / NX + ky Y0 / NY)). */
  const double two_pi = 6.283185307179586;
  double worst = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int ky = 0; ky < NY; ++ky) {
      for (int kx = 0; kx < NX; ++kx) {
        double t = -two_pi * ((double)(kx * X0) / NX + (double)(ky * Y0) / NY);
        const double* v = &data[i][2 * (ky * NX + kx)];
        worst = fmax(worst, hypot(v[0] - cos(t), v[1] - sin(t)));
      }
    }
  }
  printf("fft2d %dx%d, one and a stack of two: max error %.3g\n", NX, NY, worst);
  return worst < 1e-5 ? 0 : 1;
}

/* The real impulse through vg_rfft2d and back through vg_irfft2d. */
static int check_real(void) {
  static double samples[NX * NY], spectrum[2 * (NX / 2 + 1) * NY], back[NX * NY];
  samples[Y0 * NX + X0] = 1.0;
  int rc = vg_rfft2d(NX, NY, 1, samples, spectrum);
  if (rc != 0) return failed("vg_rfft2d", rc);
  rc = vg_irfft2d(NX, NY, 1, spectrum, back);
  if (rc != 0) return failed("vg_irfft2d", rc);
  const double two_pi = 6.283185307179586;
  double worst = 0.0;
  for (int ky = 0; ky < NY; ++ky) {
    for (int kx = 0; kx <= NX / 2; ++kx) {
      double t = -two_pi * ((double)(kx * X0) / NX + (double)(ky * Y0) / NY);
      const double* v = &spectrum[2 * (ky * (NX / 2 + 1) + kx)];
      worst = fmax(worst, hypot(v[0] - cos(t), v[1] - sin(t)));
    }
  }
  for (int i = 0; i < NX * NY; ++i) worst = fmax(worst, fabs(back[i] - samples[i]));
  printf("rfft2d and irfft2d %dx%d: max error %.3g\n", NX, NY, worst);
  return worst < 1e-5 ? 0 : 1;
}

int main(int argc, char** argv) {
  printf("vorn_gpu_vulkan ABI %d\n", vg_abi_version());
  if (vg_abi_version() != 1 || vg_fft_supported(210) != 1 || vg_fft_supported(22) != 0) {
    fprintf(stderr, "unexpected answers from the installed library\n");
    return 1;
  }
  return argc > 1 && strcmp(argv[1], "--fft") == 0 ? check_fft() || check_real() : 0;
}
