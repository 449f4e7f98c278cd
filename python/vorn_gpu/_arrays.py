"""Checks and conversions that run before any pointer reaches the library.

The library trusts nx, ny and its pointers, so every array handed to it is
C-contiguous, of the exact dtype and of the shape it is told.
"""

import math
import operator

import numpy as np

INT_MAX = 2**31 - 1


def c_int(value, name):
    """A Python integer that fits the library's 32-bit int."""
    value = operator.index(value)
    if not -INT_MAX - 1 <= value <= INT_MAX:
        raise ValueError(f"{name}={value} does not fit a 32-bit int")
    return value


def _check_2d(shape, name):
    if len(shape) != 2:
        raise ValueError(f"{name} must be 2-D with shape (ny, nx), got shape {shape}")
    for n in shape:
        c_int(n, f"{name} axis length")


def _check_shape(a, shape, name):
    if a.shape != shape:
        raise ValueError(f"{name} must have shape {shape}, got {a.shape}")


def output_array(out, shape, dtype=np.complex128):
    """out checked as the destination of a result of the given shape and dtype."""
    dtype = np.dtype(dtype)
    if not isinstance(out, np.ndarray) or out.dtype != dtype:
        raise TypeError(f"out must be a numpy array of dtype {dtype}")
    _check_shape(out, shape, "out")
    if not (out.flags.c_contiguous and out.flags.writeable):
        raise ValueError("out must be C-contiguous and writeable")
    return out


def stack_work(images, dtype):
    """A C-contiguous (count, ny, nx) array over the images (last two axes) of a stack:
    a view of `images` when its layout allows, else a new array."""
    flat = (math.prod(images.shape[:-2]),) + images.shape[-2:]
    if images.flags.c_contiguous and images.dtype == dtype:
        return images.reshape(flat)
    return np.empty(flat, dtype)


def work_array(a, out, name):
    """The complex128 array the library transforms in place: a fresh copy of a, or a copied into out."""
    if out is None:
        work = np.array(a, dtype=np.complex128, order="C")
        _check_2d(work.shape, name)
        return work
    src = np.asarray(a)
    _check_2d(src.shape, name)
    np.copyto(output_array(out, src.shape), src)
    return out


def _contiguous(a, shape, name, kinds, dtype, what):
    """a converted to C-contiguous dtype after checking its kind and shape."""
    a = np.asarray(a)
    if a.dtype.kind not in kinds:
        raise TypeError(f"{name} must be {what}, got dtype {a.dtype}")
    _check_shape(a, shape, name)
    return np.ascontiguousarray(a, dtype=dtype)


def real_array(a, shape, name):
    """a as C-contiguous float64 of the given shape; complex or non-numeric input is refused."""
    return _contiguous(a, shape, name, "biuf", np.float64, "real")


def complex_array(a, shape, name):
    """a as C-contiguous complex128 of the given shape."""
    return _contiguous(a, shape, name, "biufc", np.complex128, "numeric")


def mask_array(a, shape, name):
    """A boolean or integer mask as C-contiguous bytes, 1 where a is nonzero."""
    a = np.asarray(a)
    if a.dtype.kind not in "biu":
        raise TypeError(f"{name} must be boolean or integer, got dtype {a.dtype}")
    _check_shape(a, shape, name)
    return np.ascontiguousarray(a != 0, dtype=np.uint8)
