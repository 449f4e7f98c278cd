// The butterflies of the tile passes, on values held in registers: 2, 4, 8
// and 16 points as 2- and 4-point butterflies that round nowhere, with the
// roots of 16 between them as correctly rounded constants; 3, 5 and 7 points
// in the symmetric form of the radix pass, with the same constants.
// Every index is a constant once the caller's loops are unrolled, so the
// values never leave registers.

// (cos, -/+ sin) of 2 pi j / 16 for 0 <= j < 16, the sine's sign that of the
// transform's exponent; j is a literal at every call.
cplx root16(int j, bool inverse) {
  const real_t c1 = REAL(0.9238795325112867561282LF);  // cos(pi / 8)
  const real_t s1 = REAL(0.3826834323650897717285LF);  // sin(pi / 8)
  const real_t h = REAL(0.7071067811865475244008LF);   // sqrt(1 / 2)
  const int f = j & 3;
  const real_t c = f == 0 ? real_t(1) : f == 1 ? c1 : f == 2 ? h : s1;
  const real_t s = f == 0 ? real_t(0) : f == 1 ? s1 : f == 2 ? h : c1;
  const int quadrant = j >> 2;
  const cplx w = quadrant == 0 ? cplx(c, s) : quadrant == 1 ? cplx(-s, c)
               : quadrant == 2 ? cplx(-c, -s) : cplx(s, -c);
  return cplx(w.x, inverse ? w.y : -w.y);
}

// a + b, a - b.
void dft2(inout cplx a, inout cplx b) {
  const cplx s = a + b;
  b = a - b;
  a = s;
}

// The 4-point DFT of (a, b, c, d) in place.
void dft4(inout cplx a, inout cplx b, inout cplx c, inout cplx d, bool inverse) {
  const cplx t0 = a + c;
  const cplx t1 = a - c;
  const cplx t2 = b + d;
  const cplx u = b - d;
  // (b - d) times -i for the forward transform, +i for the inverse.
  const cplx t3 = inverse ? cplx(-u.y, u.x) : cplx(u.y, -u.x);
  a = t0 + t2;
  c = t0 - t2;
  b = t1 + t3;
  d = t1 - t3;
}

// The 8-point DFT of x0 .. x7; output k is left in the variable of input
// 2 (k mod 4) + k / 4.
void dft8(inout cplx x0, inout cplx x1, inout cplx x2, inout cplx x3, inout cplx x4,
          inout cplx x5, inout cplx x6, inout cplx x7, bool inverse) {
  dft4(x0, x2, x4, x6, inverse);
  dft4(x1, x3, x5, x7, inverse);
  x3 = cmul(x3, root16(2, inverse));
  x5 = cmul(x5, root16(4, inverse));
  x7 = cmul(x7, root16(6, inverse));
  dft2(x0, x1);
  dft2(x2, x3);
  dft2(x4, x5);
  dft2(x6, x7);
}

// The 16-point DFT of x0 .. x15; output k is left in the variable of input
// 4 (k mod 4) + k / 4.
void dft16(inout cplx x0, inout cplx x1, inout cplx x2, inout cplx x3, inout cplx x4,
           inout cplx x5, inout cplx x6, inout cplx x7, inout cplx x8, inout cplx x9,
           inout cplx x10, inout cplx x11, inout cplx x12, inout cplx x13, inout cplx x14,
           inout cplx x15, bool inverse) {
  dft4(x0, x4, x8, x12, inverse);
  dft4(x1, x5, x9, x13, inverse);
  dft4(x2, x6, x10, x14, inverse);
  dft4(x3, x7, x11, x15, inverse);
  x5 = cmul(x5, root16(1, inverse));
  x6 = cmul(x6, root16(2, inverse));
  x7 = cmul(x7, root16(3, inverse));
  x9 = cmul(x9, root16(2, inverse));
  x10 = cmul(x10, root16(4, inverse));
  x11 = cmul(x11, root16(6, inverse));
  x13 = cmul(x13, root16(3, inverse));
  x14 = cmul(x14, root16(6, inverse));
  x15 = cmul(x15, root16(9, inverse));
  dft4(x0, x1, x2, x3, inverse);
  dft4(x4, x5, x6, x7, inverse);
  dft4(x8, x9, x10, x11, inverse);
  dft4(x12, x13, x14, x15, inverse);
}

// Outputs k and R - k of an odd radix: a + i b and a - i b, from the cosine
// sum a and the sine sum b (the sine's sign that of the transform's exponent).
void odd_pair(cplx a, cplx b, out cplx lo, out cplx hi) {
  lo = cplx(a.x - b.y, a.y + b.x);
  hi = cplx(a.x + b.y, a.y - b.x);
}

// 3, 5 and 7 points: inputs r and R - r enter as their sum s_r and difference
// d_r; output k takes cos(2 pi r k / R) s_r and sin(2 pi r k / R) d_r.
void dft3(inout cplx x0, inout cplx x1, inout cplx x2, bool inverse) {
  const real_t sn = (inverse ? 1 : -1) * REAL(0.8660254037844386467637LF);  // sin(2 pi / 3)
  const cplx s1 = x1 + x2, d1 = x1 - x2;
  const cplx a = x0 - REAL(0.5LF) * s1;
  x0 += s1;
  odd_pair(a, sn * d1, x1, x2);
}

void dft5(inout cplx x0, inout cplx x1, inout cplx x2, inout cplx x3, inout cplx x4,
          bool inverse) {
  const real_t c1 = REAL(0.3090169943749474241023LF);   // cos(2 pi / 5)
  const real_t c2 = REAL(-0.8090169943749474241023LF);  // cos(4 pi / 5)
  const real_t g = inverse ? 1 : -1;
  const real_t s1 = g * REAL(0.9510565162951535721164LF);  // sin(2 pi / 5)
  const real_t s2 = g * REAL(0.5877852522924731291687LF);  // sin(4 pi / 5)
  const cplx p1 = x1 + x4, q1 = x1 - x4, p2 = x2 + x3, q2 = x2 - x3;
  const cplx a1 = x0 + c1 * p1 + c2 * p2, b1 = s1 * q1 + s2 * q2;
  const cplx a2 = x0 + c2 * p1 + c1 * p2, b2 = s2 * q1 - s1 * q2;
  x0 += p1 + p2;
  odd_pair(a1, b1, x1, x4);
  odd_pair(a2, b2, x2, x3);
}

void dft7(inout cplx x0, inout cplx x1, inout cplx x2, inout cplx x3, inout cplx x4,
          inout cplx x5, inout cplx x6, bool inverse) {
  const real_t c1 = REAL(0.623489801858733530525LF);    // cos(2 pi / 7)
  const real_t c2 = REAL(-0.2225209339563144042889LF);  // cos(4 pi / 7)
  const real_t c3 = REAL(-0.9009688679024191262361LF);  // cos(6 pi / 7)
  const real_t g = inverse ? 1 : -1;
  const real_t s1 = g * REAL(0.7818314824680298087084LF);  // sin(2 pi / 7)
  const real_t s2 = g * REAL(0.9749279121818236070181LF);  // sin(4 pi / 7)
  const real_t s3 = g * REAL(0.4338837391175581204758LF);  // sin(6 pi / 7)
  const cplx p1 = x1 + x6, q1 = x1 - x6, p2 = x2 + x5, q2 = x2 - x5, p3 = x3 + x4, q3 = x3 - x4;
  const cplx a1 = x0 + c1 * p1 + c2 * p2 + c3 * p3, b1 = s1 * q1 + s2 * q2 + s3 * q3;
  const cplx a2 = x0 + c2 * p1 + c3 * p2 + c1 * p3, b2 = s2 * q1 - s3 * q2 - s1 * q3;
  const cplx a3 = x0 + c3 * p1 + c1 * p2 + c2 * p3, b3 = s3 * q1 - s1 * q2 + s2 * q3;
  x0 += p1 + p2 + p3;
  odd_pair(a1, b1, x1, x6);
  odd_pair(a2, b2, x2, x5);
  odd_pair(a3, b3, x3, x4);
}

// The R-point DFT of x[0] .. x[R - 1] in place, outputs in natural order.
void dft(const int R, inout cplx x[16], bool inverse) {
  if (R == 16) {
    dft16(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8], x[9], x[10], x[11], x[12],
          x[13], x[14], x[15], inverse);
    cplx y[16];
    [[unroll]] for (int k = 0; k < 16; ++k) y[k] = x[4 * (k & 3) + (k >> 2)];
    x = y;
  } else if (R == 8) {
    dft8(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], inverse);
    cplx y[16];
    [[unroll]] for (int k = 0; k < 8; ++k) y[k] = x[2 * (k & 3) + (k >> 2)];
    x = y;
  } else if (R == 4) {
    dft4(x[0], x[1], x[2], x[3], inverse);
  } else if (R == 2) {
    dft2(x[0], x[1]);
  } else if (R == 7) {
    dft7(x[0], x[1], x[2], x[3], x[4], x[5], x[6], inverse);
  } else if (R == 5) {
    dft5(x[0], x[1], x[2], x[3], x[4], inverse);
  } else if (R == 3) {
    dft3(x[0], x[1], x[2], inverse);
  }
}
