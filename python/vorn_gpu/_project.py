"""The alternating-projection loop."""

from . import _arrays, _library

FLAG_REAL = 1  # unmarked samples are made real by every constraint step
FLAG_KEEP_LAST = 2  # the last iteration ends before its constraint step


def project(z, window, z0=None, mask=None, iters=100, real=False, keep_last=False, out=None):
    """iters iterations of z <- constrain(ifft2(window * fft2(z))) on a (ny, nx) array.

    window: real (ny, nx) spectral weights in fft2's layout (zero frequency first).
    mask: boolean or integer (ny, nx); nonzero samples are reset to z0, which is then required.
    real: make the unmarked samples real; keep_last: skip the constraint of the last iteration.
    Returns a new complex128 array, or out when given.
    """
    data = _arrays.work_array(z, out, "z")
    shape = data.shape
    weights = _arrays.real_array(window, shape, "window")
    known = None if mask is None else _arrays.mask_array(mask, shape, "mask")
    if known is not None and z0 is None:
        raise ValueError("z0 is required when mask is given")
    values = None if z0 is None else _arrays.complex_array(z0, shape, "z0")
    iters = _arrays.c_int(iters, "iters")
    flags = (FLAG_REAL if real else 0) | (FLAG_KEEP_LAST if keep_last else 0)

    ny, nx = shape
    lib = _library.library()
    code = lib.vg_fft_project(nx, ny, iters, flags, data.ctypes.data, weights.ctypes.data,
                              None if values is None else values.ctypes.data,
                              None if known is None else known.ctypes.data)
    _library.check(lib, code)
    return data
