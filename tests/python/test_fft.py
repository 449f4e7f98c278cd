import warnings

import numpy as np
import pytest

import vorn_gpu
from conftest import TOLERANCE, random_complex, relative_error

# (ny, nx): every radix, single-line axes, odd and non-square shapes, so a
# swapped axis or a wrong twiddle shows.
SHAPES = [(1, 1), (1, 8), (4, 1), (10, 12), (5, 7), (9, 25), (49, 16), (96, 128),
          (8, 105), (243, 2), (256, 256)]
TRANSFORMS = [(vorn_gpu.fft2, np.fft.fft2), (vorn_gpu.ifft2, np.fft.ifft2)]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("ours, numpys", TRANSFORMS, ids=["fft2", "ifft2"])
def test_matches_numpy(shape, ours, numpys, precision):
    a = random_complex(shape, seed=shape[0] * 1000 + shape[1])
    got = ours(a)
    assert got.dtype == np.complex128 and got.shape == shape
    assert relative_error(got, numpys(a)) < TOLERANCE[precision]
    assert vorn_gpu.precision() == precision


BASE = random_complex((16, 24), seed=7)
INPUTS = {
    "int list": [[1, 2, 3, 4], [5, 6, 7, 8], [0, -1, 0, 1]],
    "float32": BASE.real.astype(np.float32),
    "strided view": BASE[:, ::2],
    "transposed view": BASE.T,
}


@pytest.mark.parametrize("a", INPUTS.values(), ids=INPUTS.keys())
def test_array_likes_are_converted_and_left_alone(a):
    before = np.array(a, copy=True)
    got = vorn_gpu.fft2(a)
    assert got.dtype == np.complex128 and got.flags.c_contiguous
    assert relative_error(got, np.fft.fft2(a)) < TOLERANCE[vorn_gpu.precision()]
    np.testing.assert_array_equal(np.asarray(a), before)


def test_out_receives_the_result_even_in_place():
    a = random_complex((12, 10), seed=3)
    out = np.empty_like(a)
    assert vorn_gpu.fft2(a, out=out) is out
    assert relative_error(out, np.fft.fft2(a)) < TOLERANCE[vorn_gpu.precision()]
    assert vorn_gpu.ifft2(out, out=out) is out
    assert relative_error(out, a) < TOLERANCE[vorn_gpu.precision()]


# (shape, arguments): stacks of images, reordered, negative and non-adjacent axes,
# cropping and zero-padding, every norm; the same on lengths that take chirp-z.
NUMPY_CASES = [
    ((6, 10), {}),
    ((8, 11), {}),
    ((3, 8, 8), {"s": (13, 8)}),
    ((2, 13, 5, 17), {"axes": (3, 1)}),
    ((19, 6), {"s": (17, 4), "norm": "ortho"}),
    ((2, 23, 9), {"norm": "forward"}),
    ((29, 1), {"norm": "backward", "s": (29, 3)}),
    ((3, 8, 12), {}),
    ((2, 3, 5, 7), {"axes": (1, 3)}),
    ((4, 6, 3), {"axes": (-1, 0)}),
    ((9, 4, 2), {"axes": (1, 0)}),
    ((8, 10), {"s": (4, 16)}),
    ((2, 5, 6), {"s": (7, 3), "axes": (2, 0)}),
    ((6, 10), {"norm": "backward"}),
    ((2, 6, 10), {"norm": "ortho"}),
    ((6, 10), {"norm": "forward", "s": (12, 5)}),
    ((3, 4, 5), {"norm": None, "axes": (0, -1)}),
    ((6, 10), {"axes": None}),
    ((3, 4, 6), {"axes": None, "s": (6, 5)}),
]


@pytest.mark.parametrize("shape, kwargs", NUMPY_CASES, ids=[str(c) for c in NUMPY_CASES])
@pytest.mark.parametrize("ours, numpys", TRANSFORMS, ids=["fft2", "ifft2"])
def test_arguments_mean_what_they_mean_to_numpy(shape, kwargs, ours, numpys, precision):
    a = random_complex(shape, seed=len(shape) * 100 + shape[-1])
    got, want = ours(a, **kwargs), numpys(a, **kwargs)
    assert got.dtype == np.complex128 and got.shape == want.shape
    assert relative_error(got, want) < TOLERANCE[precision]


# (shape, arguments, result written over the input itself)
OUT_CASES = [
    ((3, 8, 6), {}, True),
    ((3, 11, 13), {}, True),
    ((13, 4, 11), {"axes": (0, 2)}, True),
    ((2, 6, 10), {"s": (5, 17)}, False),
    ((6, 4, 5), {"axes": (0, 2)}, True),
    ((2, 6, 10), {"s": (5, 12), "norm": "ortho"}, False),
]


@pytest.mark.parametrize("shape, kwargs, in_place", OUT_CASES, ids=[str(c) for c in OUT_CASES])
@pytest.mark.parametrize("ours, numpys", TRANSFORMS, ids=["fft2", "ifft2"])
def test_out_receives_every_image(shape, kwargs, in_place, ours, numpys):
    a = random_complex(shape, seed=11)
    want = numpys(a, **kwargs)
    out = a if in_place else np.empty(want.shape, np.complex128)
    assert ours(a, out=out, **kwargs) is out
    assert relative_error(out, want) < TOLERANCE[vorn_gpu.precision()]


@pytest.mark.parametrize("shape", [(8, 6), (13, 8), (13, 11)], ids=str)  # direct, chirp-z
@pytest.mark.parametrize("ours", [vorn_gpu.fft2, vorn_gpu.ifft2], ids=["fft2", "ifft2"])
@pytest.mark.parametrize("bad", [np.inf, complex(0, -np.inf), np.nan], ids=str)
def test_an_infinite_or_nan_sample_gives_a_non_finite_result_without_a_warning(shape, ours, bad,
                                                                                precision):
    a = np.ones(shape, complex)
    a[2, 3] = bad
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = ours(a)
    # Every output sums the bad sample: none comes back finite, as with numpy.
    assert not np.isfinite(got).any()
