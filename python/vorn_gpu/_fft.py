"""2-D transforms with numpy.fft's conventions."""

import math
import operator

import numpy as np

from . import _arrays, _chirp

try:
    from numpy.lib.array_utils import normalize_axis_index
except ImportError:  # numpy < 2
    from numpy.core.multiarray import normalize_axis_index

NORMS = (None, "backward", "ortho", "forward")
# numpy's wordings for its forward and inverse transforms
BAD_NORM = {False: 'Invalid norm value {}; should be "backward","ortho" or "forward".',
            True: 'Invalid norm value {}; should be "backward", "ortho" or "forward".'}


def transform_arguments(shape, s, axes, norm, inverse, half_input=False):
    """(axes, lengths) of a 2-D transform of an array of this shape, checked as numpy.fft does.

    half_input: the last axis holds half a spectrum (irfft2), so without `s` its real
    length is 2 (m - 1). Raises numpy's exceptions for the arguments numpy refuses, and
    ValueError for anything other than two distinct axes, which numpy would accept.
    """
    if norm not in NORMS:
        raise ValueError(BAD_NORM[inverse].format(norm))
    if axes is None:  # numpy: every axis, or the last len(s)
        axes = range(-len(shape), 0) if s is None else range(-len(s), 0)
    axes = [operator.index(axis) for axis in axes]
    if s is not None and len(s) != len(axes):
        raise ValueError("Shape and axes have different lengths.")
    if len(axes) != 2:
        raise ValueError(f"a 2-D transform needs exactly two axes, got axes={tuple(axes)}")
    axes = tuple(normalize_axis_index(axis, len(shape)) for axis in axes)
    if axes[0] == axes[1]:
        raise ValueError(f"a 2-D transform needs two distinct axes, got axes={axes}")
    if s is None:
        lengths = tuple(shape[axis] for axis in axes)
        if half_input:
            lengths = (lengths[0], 2 * (lengths[1] - 1))
    else:
        lengths = tuple(map(operator.index, s))
    for n in lengths:
        if n < 1:
            raise ValueError(f"Invalid number of FFT data points ({n}) specified.")
    return axes, lengths


def resized(a, axes, lengths, dtype=np.complex128):
    """a cropped or zero-padded at the end of each axis to its length, as numpy does
    (a itself when nothing changes, else a new array of dtype)."""
    if all(a.shape[axis] == n for axis, n in zip(axes, lengths)):
        return a
    shape = list(a.shape)
    for axis, n in zip(axes, lengths):
        shape[axis] = n
    resized = np.zeros(shape, dtype)
    common = [slice(None)] * a.ndim
    for axis in axes:
        common[axis] = slice(0, min(a.shape[axis], shape[axis]))
    resized[tuple(common)] = a[tuple(common)]
    return resized


def scale(norm, inverse, n):
    """Factor applied after the library's transform (unscaled forward, 1/n inverse)."""
    if norm == "ortho":
        return math.sqrt(n) if inverse else 1.0 / math.sqrt(n)
    if norm == "forward":
        return n if inverse else 1.0 / n
    return 1.0


def destination(out, src, shape, dtype):
    """(out, src): out checked (or made) for a result of shape and dtype, and src copied
    when it overlaps out, since images written early must not change ones read later."""
    if out is None:
        return np.empty(shape, dtype), src
    _arrays.output_array(out, shape, dtype)
    if out is not src and np.may_share_memory(src, out):
        src = src.copy()
    return out, src


def images(a, axes):
    """a with the transformed axes last, (ny, nx) in the order given: a view."""
    return np.moveaxis(a, axes, (-2, -1))


def finish(work, targets, factor):
    """Scales the computed stack and writes it into the caller's images if it is not
    already a view of them."""
    if factor != 1.0:
        work *= factor
    if not np.may_share_memory(work, targets):
        targets[...] = work.reshape(targets.shape)


def transform(a, s, axes, norm, out, inverse):
    """The 2-D transform of every image of a: the stack gathered into one C-contiguous
    array (out itself when its layout allows) and transformed by one library call, two per
    piece on the chirp-z path."""
    src = np.asarray(a)
    axes, (ny, nx) = transform_arguments(src.shape, s, axes, norm, inverse)
    src = resized(src, axes, (ny, nx))
    out, src = destination(out, src, src.shape, np.complex128)
    targets = images(out, axes)
    work = _arrays.stack_work(targets, np.complex128)
    if not (src is out and np.may_share_memory(work, out)):  # else already in place
        work.reshape(targets.shape)[...] = images(src, axes)
    if len(work):
        _chirp.stack_transform(nx, ny, inverse)(work)
    finish(work, targets, scale(norm, inverse, nx * ny))
    return out


def fft2(a, s=None, axes=(-2, -1), norm=None, out=None):
    """Forward 2-D FFT over two axes of a, as numpy.fft.fft2 (negative exponent).

    The other axes form a stack of images, transformed together by one library call.

    Parameters
    ----------
    a : array_like
        Input, converted to complex128 (never modified unless it is `out`).
    s : (int, int), optional
        Lengths of the two axes: cropped or zero-padded at their ends, as numpy does.
    axes : (int, int) or None, default (-2, -1)
        The two transformed axes, in any order; negative counts from the end. None
        means every axis (the last len(s) with `s`), which must then be two.
    norm : {None, "backward", "ortho", "forward"}
        None and "backward" leave the forward transform unscaled, "ortho" scales
        by 1/sqrt(n), "forward" by 1/n.
    out : ndarray of complex128, optional
        C-contiguous, writeable, of the result's shape; may be `a` itself.

    Returns
    -------
    ndarray of complex128
        A new array, or `out` when given.

    Raises
    ------
    ValueError
        A bad `norm` or `s`, or other than two distinct axes.
    IndexError
        An axis out of range (numpy's AxisError).
    TypeError
        A non-integer axis or length, an `out` of another dtype.
    VornError
        Refused by the library (its code and message).

    Notes
    -----
    Any positive lengths: an axis length with a prime factor above 7 takes the
    slower chirp-z path (see vorn_gpu._chirp); `next_fast_len` gives the
    lengths of the direct path. A NaN or infinite sample makes every element of
    the image's result non-finite (NaN or infinite), without a warning, on
    either path.

    Examples
    --------
    >>> import numpy as np, vorn_gpu
    >>> a = np.arange(6.0).reshape(2, 3)
    >>> vorn_gpu.fft2(a).round(6)
    array([[15.+0.j      , -3.+1.732051j, -3.-1.732051j],
           [-9.+0.j      ,  0.+0.j      ,  0.+0.j      ]])
    >>> bool(np.allclose(vorn_gpu.fft2(a, norm="ortho"), np.fft.fft2(a, norm="ortho")))
    True
    >>> vorn_gpu.fft2(np.ones((4, 2, 6)), axes=(0, 2)).shape      # a stack along axis 1
    (4, 2, 6)
    """
    return transform(a, s, axes, norm, out, inverse=False)


def ifft2(a, s=None, axes=(-2, -1), norm=None, out=None):
    """Inverse 2-D FFT, as numpy.fft.ifft2 (positive exponent).

    Parameters
    ----------
    a, s, axes, out
        As for `fft2`.
    norm : {None, "backward", "ortho", "forward"}
        None and "backward" scale by 1/n, "ortho" by 1/sqrt(n), "forward" not at all.

    Returns
    -------
    ndarray of complex128
        The inverse transform, in `out` when given.

    Raises
    ------
    ValueError, IndexError, TypeError, VornError
        As for `fft2`.

    Examples
    --------
    >>> import numpy as np, vorn_gpu
    >>> a = np.random.default_rng(0).standard_normal((4, 6))
    >>> bool(np.allclose(vorn_gpu.ifft2(vorn_gpu.fft2(a)), a))
    True
    """
    return transform(a, s, axes, norm, out, inverse=True)
