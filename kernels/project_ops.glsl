// The element-wise steps of the projection loop, shared by the projection
// kernel and by FFT passes that apply them to what they write.

// The spectrum weighted by the real part of its entry in q.
cplx weighted(cplx z, cplx qi) { return cplx(z.x * qi.x, z.y * qi.x); }

// A sample is known where the imaginary part of its entry in q is not zero;
// the comparison is unordered, so a NaN marker counts as set.
bool known(cplx qi) { return qi.y != real_t(0); }

// What an FFT pass writes at element g after op: 0 the value itself, 1 the
// spectral weight, 2 the constraint on known samples, 3 the constraint and a
// zero imaginary part for the others.
cplx project_step(int op, cplx z, CBuf q, CBuf p, int g) {
  if (op == 0) return z;
  const cplx qi = q.v[g];
  if (op == 1) return weighted(z, qi);
  if (known(qi)) return p.v[g];
  return op == 3 ? cplx(z.x, real_t(0)) : z;
}
