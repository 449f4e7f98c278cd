#include "engine/generator/codelets.h"

#include <cmath>
#include <stdexcept>

namespace vg::gen {

namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;

std::string sum(const std::string& a, const std::string& b) { return a + " + " + b; }
std::string difference(const std::string& a, const std::string& b) { return a + " - " + b; }

// Radix 3, 5 and 7 from the sums and differences of mirrored inputs: output
// k is a + i b and output R - k is a - i b, with a and b real combinations
// of them (the cosines and signed sines as literals).
std::vector<std::string> odd_dft(ShaderWriter& w, const std::vector<std::string>& x) {
  const int r = static_cast<int>(x.size());
  const int half = r / 2;
  std::vector<std::string> s, d;
  for (int q = 1; q <= half; ++q) {
    s.push_back(w.value(sum(x[q], x[r - q])));
    d.push_back(w.value(difference(x[q], x[r - q])));
  }
  std::vector<std::string> out(r);
  std::string total = x[0];
  for (const std::string& v : s) total = sum(total, v);
  out[0] = w.value(total);
  for (int k = 1; k <= half; ++k) {
    std::string a = x[0];
    std::string b;
    for (int q = 1; q <= half; ++q) {
      const long double angle = 2 * kPi * q * k / r;
      a += " + " + w.real(std::cos(angle)) + " * " + s[q - 1];
      b += (b.empty() ? "" : " + ") + w.real(-std::sin(angle)) + " * " + d[q - 1];
    }
    const std::string av = w.value(a);
    const std::string bv = w.value(b);
    const std::string t = w.complex_type();
    out[k] = w.value(t + "(" + av + ".x - " + bv + ".y, " + av + ".y + " + bv + ".x)");
    out[r - k] = w.value(t + "(" + av + ".x + " + bv + ".y, " + av + ".y - " + bv + ".x)");
  }
  return out;
}

std::vector<std::string> dft4(ShaderWriter& w, const std::vector<std::string>& x) {
  const std::string t0 = w.value(sum(x[0], x[2]));
  const std::string t1 = w.value(difference(x[0], x[2]));
  const std::string t2 = w.value(sum(x[1], x[3]));
  const std::string t3 = times_root(w, w.value(difference(x[1], x[3])), 1, 4);
  return {w.value(sum(t0, t2)), w.value(sum(t1, t3)), w.value(difference(t0, t2)),
          w.value(difference(t1, t3))};
}

// Radix 8 and 16 as 4 x (R / 4): DFTs of 4 over inputs (R/4) n1 + n2, the
// roots of R between them, then DFTs of R / 4.
std::vector<std::string> composite_dft(ShaderWriter& w, const std::vector<std::string>& x) {
  const int r = static_cast<int>(x.size());
  const int p = 4;
  const int q = r / p;
  std::vector<std::vector<std::string>> inner(q);
  for (int n2 = 0; n2 < q; ++n2) {
    std::vector<std::string> column;
    for (int n1 = 0; n1 < p; ++n1) column.push_back(x[q * n1 + n2]);
    inner[n2] = dft(w, column);
    for (int k1 = 0; k1 < p; ++k1) inner[n2][k1] = times_root(w, inner[n2][k1], n2 * k1, r);
  }
  std::vector<std::string> out(r);
  for (int k1 = 0; k1 < p; ++k1) {
    std::vector<std::string> row;
    for (int n2 = 0; n2 < q; ++n2) row.push_back(inner[n2][k1]);
    const std::vector<std::string> z = dft(w, row);
    for (int k2 = 0; k2 < q; ++k2) out[k1 + p * k2] = z[k2];
  }
  return out;
}

}  // namespace

bool has_codelet(int radix) {
  switch (radix) {
    case 2: case 3: case 4: case 5: case 7: case 8: case 16:
      return true;
    default:
      return false;
  }
}

std::string times_root(ShaderWriter& w, const std::string& x, int k, int radix) {
  const int turn = k % radix;  // in units of 1/R, clockwise
  if (turn == 0) return x;
  const std::string t = w.complex_type();
  if (4 * turn == radix) return w.value(t + "(" + x + ".y, -" + x + ".x)");        // times -i
  if (2 * turn == radix) return w.value("-" + x);                                  // times -1
  if (4 * turn == 3 * radix) return w.value(t + "(-" + x + ".y, " + x + ".x)");    // times i
  const long double angle = -2 * kPi * turn / radix;
  const long double c = std::cos(angle);
  const long double s = std::sin(angle);
  // (c + i s)(x + i y) = (c x - s y) + i (s x + c y)
  if (8 * turn % radix == 0) {
    // Odd eighths: |c| = |s|, one literal for both.
    const std::string h = w.real(std::fabs(c));
    const char* cx = c > 0 ? "" : "-";
    const char* sx = s > 0 ? "" : "-";
    return w.value(t + "(" + h + " * (" + cx + x + ".x " + (s > 0 ? "-" : "+") + " " + x + ".y), " +
                   h + " * (" + sx + x + ".x " + (c > 0 ? "+" : "-") + " " + x + ".y))");
  }
  const std::string cl = w.real(c);
  const std::string sl = w.real(s);
  return w.value(t + "(" + x + ".x * " + cl + " - " + x + ".y * " + sl + ", " + x + ".x * " + sl +
                 " + " + x + ".y * " + cl + ")");
}

std::vector<std::string> dft(ShaderWriter& w, const std::vector<std::string>& x) {
  switch (x.size()) {
    case 1:
      return x;
    case 2:
      return {w.value(sum(x[0], x[1])), w.value(difference(x[0], x[1]))};
    case 4:
      return dft4(w, x);
    case 3: case 5: case 7:
      return odd_dft(w, x);
    case 8: case 16:
      return composite_dft(w, x);
    default:
      throw std::logic_error("no codelet for radix " + std::to_string(x.size()));
  }
}

}  // namespace vg::gen
