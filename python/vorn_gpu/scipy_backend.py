"""A scipy.fft backend.

In one thread (and only there: scipy keeps set_backend per thread):

    with scipy.fft.set_backend(vorn_gpu.scipy_backend):
        y = scipy.fft.fft2(x)

For every thread, including threads started later (scipy's own backend computes
what this one leaves):

    scipy.fft.set_global_backend(vorn_gpu.scipy_backend)
    scipy.fft.register_backend("scipy")

It serves fft2, ifft2, fftn, ifftn, rfft2, irfft2, rfftn and irfftn when exactly
two distinct axes are transformed (of any lengths; further axes are a stack, one
library call) and the input is a plain numeric array, real for rfft2 and rfftn;
everything else returns NotImplemented, so scipy computes it itself
(and raises its own errors for bad arguments, `workers` included: the device
ignores a valid one). Without a usable device (or library) it declines everything,
after one RuntimeWarning naming the reason; vorn_gpu.fft2 itself still raises. Single-precision input (float16, float32, complex64) gives
complex64 results (float32 from irfft2 and irfftn), as scipy's own transforms do; the
device computes in its own precision either way.

Examples
--------
>>> import numpy as np, scipy.fft, vorn_gpu
>>> x = np.arange(8.0).reshape(2, 4)
>>> with scipy.fft.set_backend(vorn_gpu.scipy_backend):
...     y = scipy.fft.fft2(x)
>>> bool(np.allclose(y, np.fft.fft2(x)))
True
"""

import operator
import os
import threading
import warnings

import numpy as np

from . import _device, _fft, _real
from ._errors import LibraryNotFoundError, VornError

__ua_domain__ = "numpy.scipy.fft"

_DEFAULT = object()


def _complex(x, s, axes, norm, inverse):
    return _fft.transform(x, s, axes, norm, None, inverse)


def _real_transform(x, s, axes, norm, inverse):
    return (_real.real_inverse if inverse else _real.real_forward)(x, s, axes, norm, None)


# name: (inverse, default axes, the binding's transform, whether the result is real)
_SERVED = {
    "fft2": (False, (-2, -1), _complex, False),
    "ifft2": (True, (-2, -1), _complex, False),
    "fftn": (False, None, _complex, False),
    "ifftn": (True, None, _complex, False),
    "rfft2": (False, (-2, -1), _real_transform, False),
    "irfft2": (True, (-2, -1), _real_transform, True),
    "rfftn": (False, None, _real_transform, False),
    "irfftn": (True, None, _real_transform, True),
}
_SINGLE = (np.float16, np.float32, np.complex64)
_DOUBLE = (np.float64, np.complex128)


def _arguments(x, s=None, axes=_DEFAULT, norm=None, overwrite_x=False, workers=None, *,
               plan=None):
    return x, s, axes, norm, workers, plan


def _check_workers(workers):
    """Raises where scipy refuses workers: a positive int, or negative counting back from
    the CPU count (-1 all of them)."""
    if workers is None:
        return
    workers = operator.index(workers)
    if workers == 0 or workers < -(os.cpu_count() or 1):
        raise ValueError(f"workers={workers} is out of range")


_usable = None  # None until the device was tried, then True, or the reason it is not
_usable_lock = threading.Lock()


def _device_usable():
    """Whether the library and its device work, tried once; the first failure gives one
    warning naming it, and scipy computes every transform itself from then on."""
    global _usable
    with _usable_lock:
        if _usable is None:
            try:
                _device.precision()
                _usable = True
            except (VornError, LibraryNotFoundError) as e:
                _usable = str(e)
                warnings.warn(f"vorn_gpu.scipy_backend declines every transform, scipy computes "
                              f"them: no usable device: {e}", RuntimeWarning, stacklevel=4)
        return _usable is True


def __ua_function__(method, args, kwargs):
    served = _SERVED.get(getattr(method, "__name__", None))
    if served is None:
        return NotImplemented
    inverse, default_axes, compute, real_result = served
    half_input = compute is _real_transform and inverse
    try:
        x, s, axes, norm, workers, plan = _arguments(*args, **kwargs)
        _check_workers(workers)
        x = np.asarray(x)
        if plan is not None or not (x.dtype.kind in "biu" or x.dtype in _SINGLE + _DOUBLE):
            return NotImplemented
        if compute is _real_transform and not inverse and x.dtype.kind == "c":
            return NotImplemented  # scipy refuses complex input to its real transforms
        if axes is _DEFAULT:
            axes = default_axes
        _fft.transform_arguments(x.shape, s, axes, norm, inverse, half_input)
    except (TypeError, ValueError, IndexError):
        return NotImplemented
    if not _device_usable():
        return NotImplemented
    result = compute(x, s, axes, norm, inverse)
    if x.dtype in _SINGLE:
        return result.astype(np.float32 if real_result else np.complex64)
    return result
