"""2-D transforms with numpy.fft's conventions."""

from . import _arrays, _library


def _transform(a, inverse, out):
    data = _arrays.work_array(a, out, "a")
    ny, nx = data.shape
    lib = _library.library()
    _library.check(lib, lib.vg_fft2d(nx, ny, int(inverse), data.ctypes.data))
    return data


def fft2(a, out=None):
    """Forward 2-D FFT of a (ny, nx) array, like numpy.fft.fft2: negative exponent, unscaled.

    Returns a new complex128 array, or out (complex128, C-contiguous, same shape) when given.
    """
    return _transform(a, False, out)


def ifft2(a, out=None):
    """Inverse 2-D FFT of a (ny, nx) array, like numpy.fft.ifft2: scaled by 1/(nx*ny)."""
    return _transform(a, True, out)
