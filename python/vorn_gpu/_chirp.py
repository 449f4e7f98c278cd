"""2-D transforms of any lengths: chirp-z (Bluestein) on the device's own transforms.

An axis of length n whose DFT the library cannot compute is written as a chirp
multiply, a circular convolution and a second chirp multiply, using
jk = (j^2 + k^2 - (k-j)^2) / 2. The convolution runs on an array padded to
m = padded_length(n) along that axis, long enough that it does not wrap.
The kernel is separable, so one forward 2-D transform of the padded array, a
multiply by the kernels' spectra and one inverse 2-D transform convolve both
axes at once. An axis the library does transform keeps its own length: its
chirp is periodic in n, so the circular convolution of length n is exact.

The chirps and the kernels' spectra are computed on the host in extended precision
and rounded once: the spectra computed by the device's own transforms, and chirps
whose angles were rounded in double, made the path several times less accurate
than a direct transform. The error of the convolution grows with the norm of what
it convolves, and pictures have a large mean while their spectra have a large
zero-frequency sample: both parts are split off first and transformed exactly on
the host (a constant becomes a sample at [0, 0] and that sample a constant).
"""

import collections
import threading

import numpy as np

from . import _arrays, _extended, _library, _sizes

KERNEL_CACHE_SIZE = 16  # kernel spectra kept, least recently used dropped first

_cache = collections.OrderedDict()
_cache_lock = threading.Lock()


# Up to this length an axis is padded to twice what the convolution needs: the
# longer radix-2 transforms halve the round trip's error where pocketfft takes a
# direct DFT; beyond it the shorter padding keeps large images cheap.
LONG_PADDING_UP_TO = 128


def padded_length(n):
    """Length of an axis in the convolution: n where the library transforms n; else, for
    n up to LONG_PADDING_UP_TO, the smallest 2^a that is at least 4n - 4, and beyond, the
    smallest 2^a or 3 2^a that is at least 2n - 2 (the kernel is even, so 2n - 2 is long
    enough). Round trips of n x n on the device, over the primes up to 128 (5-seed median
    of the worst ULP, over pocketfft's), measured at most 1.5 times pocketfft's with the
    longer padding, 1.9 with the shortest 2^a and 3.5 (n = 13) with 3 2^a; 509 x 383,
    where pocketfft takes chirp-z itself, 0.5 with the shorter padding. Powers of two
    take the device's radix-2 passes, more accurate than its radix 3, 5 and 7."""
    if _sizes.next_fast_len(n) == n:
        return n
    if n <= LONG_PADDING_UP_TO:
        return 1 << (4 * n - 5).bit_length()
    need = 2 * n - 2
    two = 1 << (need - 1).bit_length()
    three = 3 * (1 << max(0, -(-need // 3) - 1).bit_length())
    return _arrays.c_int(min(two, three), "chirp-z padded length")


def _extended_chirp(n, inverse):
    """exp(-+i pi (n+1) k^2 / n) for k < n in extended precision, the sign that of the
    transform.

    The phase index (n+1) k^2 is reduced mod 2n in integers, so the angle stays
    exact for large n. The factor n+1 leaves the identity intact (2(n+1)jk = 2jk
    mod 2n) and makes the kernel periodic in n, odd n included, which an axis
    kept at its own length needs.
    """
    k = np.arange(n, dtype=np.int64)
    return _extended.unit_roots(k * k % (2 * n) * (n + 1), 2 * n, 1 if inverse else -1)


def chirp(n, inverse):
    """The chirp of an axis of length n, rounded to complex128."""
    return _extended_chirp(n, inverse).astype(np.complex128)


def _kernel(n, m, inverse):
    """The transformed kernel conj(chirp) wrapped into length m, computed in extended
    precision; the inverse one carries the axis's 1/n."""
    b = np.zeros(m, np.clongdouble)
    c = np.conj(_extended_chirp(n, inverse))
    b[:n] = c
    b[m - n + 1:] = c[:0:-1]  # negative offsets k - j
    spectrum = _extended.dft(b)
    return (spectrum / n if inverse else spectrum).astype(np.complex128)


def kernel_spectrum(n, m, inverse):
    """The cached transform of the chirp kernel for (n, m, direction); the same spectrum
    serves both precisions of the device."""
    key = (n, m, bool(inverse))
    with _cache_lock:
        if key in _cache:
            _cache.move_to_end(key)
            return _cache[key]
    spectrum = _kernel(n, m, inverse)
    spectrum.flags.writeable = False
    with _cache_lock:
        _cache[key] = spectrum
        _cache.move_to_end(key)
        while len(_cache) > KERNEL_CACHE_SIZE:
            _cache.popitem(last=False)
    return spectrum


def cached_kernels():
    """Keys (n, m, inverse) of the cached kernel spectra, oldest first."""
    with _cache_lock:
        return tuple(_cache)


def clear_kernel_cache():
    """Drops every cached kernel spectrum."""
    with _cache_lock:
        _cache.clear()


# The chirp-z path pads a stack in pieces of at most this many bytes: a padded image is
# up to 4x the caller's (16x for sides up to 128), and pieces bound the host memory
# that takes while keeping the library calls few.
PADDED_PIECE_BYTES = 256 << 20


def stack_transform(nx, ny, inverse):
    """A function that transforms a C-contiguous (count, ny, nx) complex128 stack in place,
    unscaled forward and scaled by 1/(nx ny) inverse, as the library's vg_fft2d_many does:
    one library call for the stack on the direct path, two per piece on the chirp-z path."""
    lib = _library.library()
    mx, my = padded_length(nx), padded_length(ny)
    if (mx, my) == (nx, ny):
        return lambda work: _library_transform(lib, work, inverse)

    chirps = np.outer(_extended_chirp(ny, inverse), _extended_chirp(nx, inverse))
    chirps = chirps.astype(np.complex128)
    kx = kernel_spectrum(nx, mx, inverse)[None, None, :]
    ky = kernel_spectrum(ny, my, inverse)[None, :, None]
    size = nx * ny
    # What a constant 1 and a 1 at [0, 0] become: the transform is unscaled forward.
    constant_to, corner_to = (1.0, 1.0 / size) if inverse else (size, 1.0)
    piece = max(1, PADDED_PIECE_BYTES // (16 * mx * my))

    def chirp_z(work):
        # An infinite or NaN sample turns every element NaN, as on the direct path;
        # that is IEEE arithmetic at work, not a fault worth a warning.
        with np.errstate(invalid="ignore", over="ignore"):
            padded = np.zeros((min(piece, len(work)), my, mx), np.complex128)
            for first in range(0, len(work), piece):
                images = work[first:first + piece]
                part = padded[:len(images)]
                constant, corner = _constant_and_corner(images)
                images -= constant[:, None, None]
                images[:, 0, 0] -= corner
                part[:, ny:] = 0
                part[:, :ny, nx:] = 0
                np.multiply(images, chirps, out=part[:, :ny, :nx])
                _library_transform(lib, part, False)
                np.multiply(part, ky, out=part)
                np.multiply(part, kx, out=part)
                _library_transform(lib, part, True)
                np.multiply(part[:, :ny, :nx], chirps, out=images)
                images += (corner * corner_to)[:, None, None]
                images[:, 0, 0] += constant * constant_to
    return chirp_z


def _library_transform(lib, work, inverse):
    """The library's transform of a C-contiguous (count, ny, nx) complex128 stack in place:
    one call, vg_fft2d for a single image (whose failures carry no stack's progress)."""
    count, ny, nx = work.shape
    if count == 1:
        code = lib.vg_fft2d(nx, ny, int(inverse), work.ctypes.data)
    else:
        count = _arrays.c_int(count, "stack count")
        code = lib.vg_fft2d_many(nx, ny, count, int(inverse), work.ctypes.data)
    _library.check(lib, code)


def _constant_and_corner(work):
    """(c, d), one of each per image of a (count, ny, nx) stack, such that each image
    minus its c, and minus its d at [0, 0], has mean 0 and is 0 at [0, 0]."""
    size = work.shape[-1] * work.shape[-2]
    first = work[:, 0, 0]
    if size == 1:
        return first.copy(), np.zeros_like(first)
    mean = work.mean(axis=(-2, -1))
    corner = (first - mean) * (size / (size - 1))
    return first - corner, corner
