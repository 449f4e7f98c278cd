"""The alternating-projection loop."""

from . import _arrays, _library

FLAG_REAL = 1  # unmarked samples are made real by every constraint step
FLAG_KEEP_LAST = 2  # the last iteration ends before its constraint step


class Loop:
    """Checked, library-ready window, z0 and mask for repeated calls on the same shape.

    recover() runs many short calls; converting the arrays once keeps the host
    work of each call to the call itself.
    """

    def __init__(self, shape, window, z0, mask):
        self.shape = shape
        self.weights = _arrays.real_array(window, shape, "window")
        self.known = None if mask is None else _arrays.mask_array(mask, shape, "mask")
        if self.known is not None and z0 is None:
            raise ValueError("z0 is required when mask is given")
        self.values = None if z0 is None else _arrays.complex_array(z0, shape, "z0")

    def run(self, data, iters, real, keep_last):
        """iters iterations on data (complex128, C-contiguous, of the loop's shape), in place."""
        iters = _arrays.c_int(iters, "iters")
        flags = (FLAG_REAL if real else 0) | (FLAG_KEEP_LAST if keep_last else 0)
        ny, nx = self.shape
        lib = _library.library()
        code = lib.vg_fft_project(nx, ny, iters, flags, data.ctypes.data,
                                  self.weights.ctypes.data,
                                  None if self.values is None else self.values.ctypes.data,
                                  None if self.known is None else self.known.ctypes.data)
        _library.check(lib, code)
        return data


def project(z, window, z0=None, mask=None, iters=100, real=False, keep_last=False, out=None):
    """Runs iterations of z <- constrain(ifft2(window * fft2(z))) on a (ny, nx) array.

    Each iteration band-limits z (its spectrum times `window`), then, unless it is
    the last one and `keep_last` is set, resets the samples where `mask` is nonzero
    to `z0` and, with `real`, drops the imaginary part of the others. All
    iterations run in one library call.

    Parameters
    ----------
    z : array_like, shape (ny, nx)
        Starting array; converted to complex128 (never modified unless it is `out`).
    window : array_like of real, shape (ny, nx)
        Spectral weights in fft2's layout (zero frequency at [0, 0]).
    z0 : array_like, shape (ny, nx), optional
        Values of the marked samples; required with `mask`.
    mask : array_like of bool or int, shape (ny, nx), optional
        Nonzero where the sample is reset to `z0`.
    iters : int, default 100
        Number of iterations (0 returns z unchanged).
    real : bool, default False
        Make the unmarked samples real in every constraint step.
    keep_last : bool, default False
        Skip the constraint step of the last iteration.
    out : ndarray of complex128, optional
        C-contiguous destination of z's shape; may be z itself.

    Returns
    -------
    ndarray of complex128
        The array after the last iteration: a new one, or `out`.

    Raises
    ------
    ValueError
        Wrong shapes, `mask` without `z0`, `iters` beyond a 32-bit int.
    TypeError
        A complex `window`, a float `mask`, a non-integer `iters`.
    VornError
        Refused by the library: an unsupported length (-60), a negative `iters` (-2),
        device errors.

    Examples
    --------
    >>> import numpy as np, vorn_gpu
    >>> z = np.arange(16.0).reshape(4, 4)
    >>> flat = np.zeros((4, 4)); flat[0, 0] = 1     # passes only the mean
    >>> vorn_gpu.project(z, flat, iters=1).real
    array([[7.5, 7.5, 7.5, 7.5],
           [7.5, 7.5, 7.5, 7.5],
           [7.5, 7.5, 7.5, 7.5],
           [7.5, 7.5, 7.5, 7.5]])
    """
    data = _arrays.work_array(z, out, "z")
    return Loop(data.shape, window, z0, mask).run(data, iters, real, keep_last)
