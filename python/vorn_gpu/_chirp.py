"""2-D transforms of any lengths: chirp-z (Bluestein) on the device's own transforms.

An axis of length n whose DFT the library cannot compute is written as a chirp
multiply, a circular convolution and a second chirp multiply, using
jk = (j^2 + k^2 - (k-j)^2) / 2. The convolution runs on an array padded to
m = next_fast_len(2n - 1) along that axis, long enough that it does not wrap.
The kernel is separable, so one forward 2-D transform of the padded array, a
multiply by the kernels' spectra and one inverse 2-D transform convolve both
axes at once. An axis the library does transform keeps its own length: its
chirp is periodic in n, so the circular convolution of length n is exact.
"""

import collections
import threading

import numpy as np

from . import _arrays, _library, _sizes

KERNEL_CACHE_SIZE = 16  # kernel spectra kept, least recently used dropped first

_cache = collections.OrderedDict()
_cache_lock = threading.Lock()


def padded_length(n):
    """Length of an axis in the convolution: n where the library transforms n, else
    next_fast_len(2n - 1)."""
    if _sizes.next_fast_len(n) == n:
        return n
    return _arrays.c_int(_sizes.next_fast_len(2 * n - 1), "chirp-z padded length")


def chirp(n, inverse):
    """exp(-+i pi (n+1) k^2 / n) for k < n, the sign that of the transform.

    The phase index (n+1) k^2 is reduced mod 2n in integers, so the angle stays
    exact for large n. The factor n+1 leaves the identity intact (2(n+1)jk = 2jk
    mod 2n) and makes the kernel periodic in n, odd n included, which an axis
    kept at its own length needs.
    """
    k = np.arange(n, dtype=np.int64)
    phase = (k * k % (2 * n)) * (n + 1) % (2 * n)
    sign = 1.0 if inverse else -1.0
    return np.exp(sign * 1j * np.pi * phase / n)


def _kernel(n, m, inverse, lib):
    """The transformed kernel conj(chirp) wrapped into length m, on the device."""
    b = np.zeros((1, m), np.complex128)
    c = np.conj(chirp(n, inverse))
    b[0, :n] = c
    b[0, m - n + 1:] = c[:0:-1]  # negative offsets k - j
    _library.check(lib, lib.vg_fft2d(m, 1, 0, b.ctypes.data))
    return b[0]


def kernel_spectrum(n, m, inverse, lib):
    """The cached transform of the chirp kernel for (n, m, direction, precision)."""
    key = (n, m, bool(inverse), lib.vg_get_precision() == 1)
    with _cache_lock:
        if key in _cache:
            _cache.move_to_end(key)
            return _cache[key]
    spectrum = _kernel(n, m, inverse, lib)
    spectrum.flags.writeable = False
    with _cache_lock:
        _cache[key] = spectrum
        _cache.move_to_end(key)
        while len(_cache) > KERNEL_CACHE_SIZE:
            _cache.popitem(last=False)
    return spectrum


def cached_kernels():
    """Keys (n, m, inverse, single precision) of the cached kernel spectra, oldest first."""
    with _cache_lock:
        return tuple(_cache)


def clear_kernel_cache():
    """Drops every cached kernel spectrum."""
    with _cache_lock:
        _cache.clear()


def image_transform(nx, ny, inverse):
    """A function that transforms one C-contiguous (ny, nx) complex128 image in place,
    unscaled forward and scaled by 1/(nx ny) inverse, as the library's vg_fft2d does."""
    lib = _library.library()
    mx, my = padded_length(nx), padded_length(ny)
    if (mx, my) == (nx, ny):
        def direct(work):
            _library.check(lib, lib.vg_fft2d(nx, ny, int(inverse), work.ctypes.data))
        return direct

    chirps = np.outer(chirp(ny, inverse), chirp(nx, inverse))
    kx = kernel_spectrum(nx, mx, inverse, lib)
    ky = kernel_spectrum(ny, my, inverse, lib)
    if inverse:
        ky = ky / (nx * ny)
    padded = np.zeros((my, mx), np.complex128)

    def chirp_z(work):
        padded[ny:] = 0
        padded[:ny, nx:] = 0
        np.multiply(work, chirps, out=padded[:ny, :nx])
        _library.check(lib, lib.vg_fft2d(mx, my, 0, padded.ctypes.data))
        np.multiply(padded, ky[:, None], out=padded)
        np.multiply(padded, kx, out=padded)
        _library.check(lib, lib.vg_fft2d(mx, my, 1, padded.ctypes.data))
        np.multiply(padded[:ny, :nx], chirps, out=work)
    return chirp_z
