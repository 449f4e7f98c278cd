"""Host arithmetic in numpy's long double (80-bit extended on x86): the chirps and
the kernel spectra of the chirp-z path, rounded to double once at the end, so that
the only double-precision errors left are those of the device's transforms."""

import numpy as np

EXTENDED = np.longdouble
TWO_PI = 8 * np.arctan(EXTENDED(1))


def unit_roots(numerators, n, sign):
    """exp(sign 2 pi i numerators / n) in extended precision; the integer numerators
    are reduced mod n first, so the angle stays exact for large ones."""
    angle = TWO_PI * (np.asarray(numerators, np.int64) % n).astype(EXTENDED) / n
    return np.cos(angle) + sign * 1j * np.sin(angle)


def _factor(n):
    """The smallest factor of n above 1 (n is 2^a 3^b 5^c 7^d here, or a prime)."""
    for p in (2, 3, 5, 7):
        if n % p == 0:
            return p
    return n


def _dft_rows(a):
    """Unscaled forward DFT of each row of a (clongdouble, shape (rows, n)), by mixed-radix
    decimation in time: n = p q splits into p interleaved DFTs of length q."""
    rows, n = a.shape
    if n == 1:
        return a
    p = _factor(n)
    q = n // p
    sub = _dft_rows(a.reshape(rows, q, p).transpose(0, 2, 1).reshape(rows * p, q))
    r = np.arange(p)
    twiddled = sub.reshape(rows, p, q) * unit_roots(np.outer(r, np.arange(q)), n, -1)
    butterfly = unit_roots(np.outer(r, r), p, -1)  # (k2, r)
    out = np.zeros((rows, p, q), np.clongdouble)
    for j in range(p):
        out += butterfly[None, :, j, None] * twiddled[:, None, j, :]
    return out.reshape(rows, n)


def dft(b):
    """Unscaled forward DFT of a 1-D array in extended precision."""
    b = np.asarray(b, np.clongdouble)
    return _dft_rows(b.reshape(1, -1))[0]
