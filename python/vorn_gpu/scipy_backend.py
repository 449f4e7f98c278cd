"""A scipy.fft backend:

    with scipy.fft.set_backend(vorn_gpu.scipy_backend):
        y = scipy.fft.fft2(x)

It serves fft2, ifft2, fftn and ifftn when exactly two distinct axes are
transformed (of any lengths) and the input is a plain numeric
array; everything else returns NotImplemented, so scipy computes it itself
(and raises its own errors for bad arguments). Single-precision input gives
complex64 results, as scipy's own transforms do; the device computes in its
own precision either way.
"""

import numpy as np

from . import _fft

__ua_domain__ = "numpy.scipy.fft"

_DEFAULT = object()
# name: (inverse, default axes)
_SERVED = {
    "fft2": (False, (-2, -1)),
    "ifft2": (True, (-2, -1)),
    "fftn": (False, None),
    "ifftn": (True, None),
}
_SINGLE = (np.float16, np.float32, np.complex64)
_DOUBLE = (np.float64, np.complex128)


def _arguments(x, s=None, axes=_DEFAULT, norm=None, overwrite_x=False, workers=None, *,
               plan=None):
    return x, s, axes, norm, plan


def _axes_of_fftn(ndim, s):
    """scipy.fft.fftn's axes when none are given: all of them, or the last len(s)."""
    return tuple(range(-ndim, 0)) if s is None else tuple(range(-len(s), 0))


def __ua_function__(method, args, kwargs):
    served = _SERVED.get(getattr(method, "__name__", None))
    if served is None:
        return NotImplemented
    inverse, default_axes = served
    try:
        x, s, axes, norm, plan = _arguments(*args, **kwargs)
        x = np.asarray(x)
        if plan is not None or not (x.dtype.kind in "biu" or x.dtype in _SINGLE + _DOUBLE):
            return NotImplemented
        if axes is _DEFAULT:
            axes = default_axes
        if axes is None:
            axes = _axes_of_fftn(x.ndim, s)
        _fft.transform_arguments(x.shape, s, axes, norm, inverse)
    except (TypeError, ValueError, IndexError):
        return NotImplemented
    result = _fft.transform(x, s, axes, norm, None, inverse)
    return result.astype(np.complex64) if x.dtype in _SINGLE else result
