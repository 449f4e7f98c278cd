// The radix pass with its arithmetic taken out, for the benchmark's floor: the
// same loads and stores at the same addresses, the loaded values passed
// through unchanged (in another order). The one add per twiddled input keeps
// the table loads alive; everything else the butterfly does is gone.

cplx twiddled(cplx x, cplx w) { return x + w; }

struct Factors {
  int unused;
};

Factors butterfly_factors(int R, bool inverse) { return Factors(0); }

// The inputs of the pairs taken so far, the last one on top.
struct Sums {
  cplx y0;
  cplx u1, u2, u3;
  cplx v1, v2, v3;
};

Sums butterfly_begin(cplx x0) { return Sums(x0, x0, x0, x0, x0, x0, x0); }

void butterfly_pair(inout Sums s, Factors f, int p, cplx u, cplx v) {
  s.u3 = s.u2;
  s.u2 = s.u1;
  s.u1 = u;
  s.v3 = s.v2;
  s.v2 = s.v1;
  s.v1 = v;
}

cplx butterfly_first(Sums s) { return s.y0; }

void butterfly_next(inout Sums s, out cplx lo, out cplx hi) {
  lo = s.u1;
  hi = s.v1;
  s.u1 = s.u2;
  s.u2 = s.u3;
  s.v1 = s.v2;
  s.v2 = s.v3;
}
