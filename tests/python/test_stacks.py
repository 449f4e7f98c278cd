"""Stacks of images, complex and real, against numpy.fft (pocketfft) image by image."""
import numpy as np
import pytest

import vorn_gpu
from conftest import TOLERANCE, random_complex, relative_error

# (ny, nx): even, square (where a transposed image shows), odd, single-line, and lengths
# that take chirp-z on one or both axes
IMAGES = [(8, 6), (10, 10), (9, 7), (1, 1), (1, 5), (6, 1), (13, 8), (11, 13)]
COUNTS = [1, 2, 7]
# Where the stack sits: the array's shape from (count, ny, nx), and the transformed axes
# (the last one given is the x axis, the one rfft2 halves).
LAYOUTS = {
    "stack first": (lambda c, ny, nx: (c, ny, nx), (-2, -1)),
    "stack between": (lambda c, ny, nx: (ny, c, nx), (0, 2)),
    "stack last, axes swapped": (lambda c, ny, nx: (nx, ny, c), (1, 0)),
    "two stack axes": (lambda c, ny, nx: (c, ny, 2, nx), (1, 3)),
}
NORMS = [None, "ortho", "forward", "backward"]


def _real(shape, seed):
    return random_complex(shape, seed).real


def _half(shape, seed, axes, nx):
    """A random half spectrum for real images whose x axis (axes[1]) has length nx: its
    first and last columns too have imaginary parts, which irfft2 must ignore."""
    shape = list(shape)
    shape[axes[1]] = nx // 2 + 1
    return random_complex(tuple(shape), seed)


# name: (ours, numpy's, input maker (shape, seed, axes, nx), whether s is passed)
TRANSFORMS = {
    "fft2": (vorn_gpu.fft2, np.fft.fft2, lambda *a: random_complex(*a[:2]), False),
    "ifft2": (vorn_gpu.ifft2, np.fft.ifft2, lambda *a: random_complex(*a[:2]), False),
    "rfft2": (vorn_gpu.rfft2, np.fft.rfft2, lambda *a: _real(*a[:2]), False),
    "irfft2": (vorn_gpu.irfft2, np.fft.irfft2, _half, True),  # s: the real lengths
}


@pytest.mark.parametrize("image", IMAGES, ids=str)
@pytest.mark.parametrize("count", COUNTS)
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("name", TRANSFORMS)
def test_every_image_of_a_stack_is_numpys(name, layout, count, image, precision):
    ours, numpys, make, with_s = TRANSFORMS[name]
    shape_of, axes = layout
    ny, nx = image
    shape = shape_of(count, ny, nx)
    norm = NORMS[(count + ny + nx) % len(NORMS)]
    a = make(shape, count * 100 + ny * 10 + nx, axes, nx)
    kwargs = {"axes": axes, "norm": norm, "s": (ny, nx) if with_s else None}
    before = a.copy()
    got, want = ours(a, **kwargs), numpys(a, **kwargs)
    assert got.dtype == want.dtype and got.shape == want.shape
    assert relative_error(got, want) < TOLERANCE[precision]
    np.testing.assert_array_equal(a, before)
