// The R-point butterfly of the radix pass (R from 1 to 7; plans use 2, 3, 4,
// 5 and 7), in the symmetric form: inputs r and R - r enter as their sum and
// difference, so output k is
//   y_k = x_0 + sum_p cos(2 pi p k / R) (x_p + x_{R-p})
//             -/+ i sum_p sin(2 pi p k / R) (x_p - x_{R-p}),
// and y_{R-k} is the same with the sign of the second sum flipped. For even R
// the middle input x_{R/2} is the last "pair", entering alone with the
// factors (-1)^k and 0. The cosines and sines are constants rounded once to
// the kernel's precision, not entries of the twiddle table, whose roots are a
// few ulps off: with the exact ones (0, +-1, +-1/2) radix 2 and 4 round
// nowhere and radix 3 only in its sine terms.

cplx cmul(cplx a, cplx b) {
  return cplx(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

// Input x times its step twiddle w.
cplx twiddled(cplx x, cplx w) { return cmul(x, w); }

// (cos, sin) of 2 pi j / N, given those of 2 pi f / N for f = 1, 2, 3.
cplx root_of(int N, int j, real_t c1, real_t s1, real_t c2, real_t s2, real_t c3, real_t s3) {
  j = j % N;
  const bool upper = 2 * j > N;  // sin(2 pi (N - f) / N) = -sin(2 pi f / N)
  const int f = upper ? N - j : j;
  const real_t c = f == 0 ? real_t(1) : f == 1 ? c1 : f == 2 ? c2 : c3;
  const real_t s = f == 0 ? real_t(0) : f == 1 ? s1 : f == 2 ? s2 : s3;
  return cplx(c, upper ? -s : s);
}

// Factor of pair p for output k, with j = p k: (cos, -/+ sin) of 2 pi j / R,
// the sine's sign that of the transform's exponent; the constants are
// correctly rounded. Every call passes j as a literal, so that compilers fold
// the reductions and keep one select per radix.
cplx pair_factor(int R, int j, bool inverse) {
  const real_t h = REAL(0.8660254037844386467637LF);  // sin(pi / 3)
  const cplx cs =
      R == 7   ? root_of(7, j, REAL(0.623489801858733530525LF), REAL(0.7818314824680298087084LF),
                         REAL(-0.2225209339563144042889LF), REAL(0.9749279121818236070181LF),
                         REAL(-0.9009688679024191262361LF), REAL(0.4338837391175581204758LF))
      : R == 6 ? root_of(6, j, REAL(0.5LF), h, REAL(-0.5LF), h, -1, 0)
      : R == 5 ? root_of(5, j, REAL(0.3090169943749474241023LF), REAL(0.9510565162951535721164LF),
                         REAL(-0.8090169943749474241023LF), REAL(0.5877852522924731291687LF), 0,
                         0)
      : R == 4 ? root_of(4, j, 0, 1, -1, 0, 0, 0)
      : R == 3 ? root_of(3, j, REAL(-0.5LF), h, 0, 0, 0, 0)
               : root_of(2, j, -1, 0, 0, 0, 0, 0);
  return cplx(cs.x, inverse ? cs.y : -cs.y);
}

// The factors of pairs 1, 2 and 3 (rows) for outputs 1, 2 and 3 (columns).
struct Factors {
  cplx f11, f12, f13;
  cplx f21, f22, f23;
  cplx f31, f32, f33;
};

Factors butterfly_factors(int R, bool inverse) {
  return Factors(pair_factor(R, 1, inverse), pair_factor(R, 2, inverse),
                 pair_factor(R, 3, inverse), pair_factor(R, 2, inverse),
                 pair_factor(R, 4, inverse), pair_factor(R, 6, inverse),
                 pair_factor(R, 3, inverse), pair_factor(R, 6, inverse),
                 pair_factor(R, 9, inverse));
}

// Running sums: y0, and the cosine sums a_k and sine sums b_k of outputs k
// and R - k for k = 1, 2, 3.
struct Sums {
  cplx y0;
  cplx a1, a2, a3;
  cplx b1, b2, b3;
};

Sums butterfly_begin(cplx x0) { return Sums(x0, x0, x0, x0, cplx(0), cplx(0), cplx(0)); }

// Takes pair p + 1: inputs x_{p+1} = u and x_{R-p-1} = v (v = 0 for the middle
// input of an even R). Its row of factors is selected rather than shifted
// along: loop-carried values cost more than selects where lanes are masked.
void butterfly_pair(inout Sums s, Factors f, int p, cplx u, cplx v) {
  const cplx sum = u + v;
  const cplx diff = u - v;
  const cplx g1 = p == 0 ? f.f11 : p == 1 ? f.f21 : f.f31;
  const cplx g2 = p == 0 ? f.f12 : p == 1 ? f.f22 : f.f32;
  const cplx g3 = p == 0 ? f.f13 : p == 1 ? f.f23 : f.f33;
  s.y0 += sum;
  s.a1 += g1.x * sum;
  s.a2 += g2.x * sum;
  s.a3 += g3.x * sum;
  s.b1 += g1.y * diff;
  s.b2 += g2.y * diff;
  s.b3 += g3.y * diff;
}

cplx butterfly_first(Sums s) { return s.y0; }

// Outputs k and R - k, for k = 1, 2, ... in turn: a_k + i b_k and a_k - i b_k.
void butterfly_next(inout Sums s, out cplx lo, out cplx hi) {
  lo = cplx(s.a1.x - s.b1.y, s.a1.y + s.b1.x);
  hi = cplx(s.a1.x + s.b1.y, s.a1.y - s.b1.x);
  s.a1 = s.a2;
  s.a2 = s.a3;
  s.b1 = s.b2;
  s.b2 = s.b3;
}
