// The element-wise steps of the projection loop, shared by the projection
// kernel and by FFT passes that apply them to what they write.
//
// Per element a step reads as little as it can: the weight is one real, the
// known-sample marker one bit (a 32-bit word holds the markers of 32
// consecutive elements), and a known value only where its marker is set.

layout(buffer_reference, scalar, buffer_reference_align = CPLX_ALIGN / 2) buffer RBuf {
  real_t v[];
};
layout(buffer_reference, scalar, buffer_reference_align = 4) buffer WBuf {
  uint v[];
};

// Where the steps find their inputs; one member of every push block whose
// kernel applies a step, in the layout of the engine's ProjectRefs.
struct ProjectRefs {
  RBuf weight;  // the spectral weight of each element, the inverse's 1/N folded in
  WBuf known;   // bit g & 31 of word g >> 5 set where element g is known
  CBuf values;  // the known values, read where the marker is set
};

cplx weighted(cplx z, real_t w) { return cplx(z.x * w, z.y * w); }

bool known(ProjectRefs r, int g) { return ((r.known.v[g >> 5] >> uint(g & 31)) & 1u) != 0u; }

// What an FFT pass writes at element g after op: 0 the value itself, 1 the
// spectral weight, 2 the constraint on known samples, 3 the constraint and a
// zero imaginary part for the others.
cplx project_step(int op, cplx z, ProjectRefs r, int g) {
  if (op == 0) return z;
  if (op == 1) return weighted(z, r.weight.v[g]);
  if (known(r, g)) return r.values.v[g];
  return op == 3 ? cplx(z.x, real_t(0)) : z;
}
