// Integer division without a division instruction, shared by the FFT kernels.

// a / d and a mod d for 0 <= a < 2^31 and d >= 1, with rcp = 1 / float(d): a
// float estimate, refined once, then corrected by one step, which is exact
// over that range. Integer division has no vector instruction to map to.
int div_mod(int a, int d, float rcp, out int rem) {
  int q = int(float(a) * rcp);
  int r = a - q * d;
  q += int(float(r) * rcp);
  r = a - q * d;
  const int fix = r < 0 ? -1 : (r >= d ? 1 : 0);
  rem = r - fix * d;
  return q + fix;
}

int exact_div(int a, int d) {
  int rem;
  return div_mod(a, d, 1.0 / float(d), rem);
}
