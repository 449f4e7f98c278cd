// The twiddle table as the FFT passes read it.

// Table entry t, conjugated for the inverse. Every index a pass forms is
// already below n, so it is never reduced.
cplx twiddle(CBuf tw, int t, bool inverse) {
  const cplx w = tw.v[t];
  return inverse ? cplx(w.x, -w.y) : w;
}
