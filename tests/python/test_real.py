"""rfft2, irfft2, rfftn and irfftn: numpy.fft's arguments, out=, and its refusals."""
import warnings

import numpy as np
import pytest

import vorn_gpu
from conftest import TOLERANCE, random_complex, relative_error

FORWARD = [(vorn_gpu.rfft2, np.fft.rfft2), (vorn_gpu.rfftn, np.fft.rfftn)]
INVERSE = [(vorn_gpu.irfft2, np.fft.irfft2), (vorn_gpu.irfftn, np.fft.irfftn)]
NAMES = ["2", "n"]

# (shape, arguments): cropping and zero-padding on either axis, the halved axis first or
# in the middle, negative axes, axes=None, every norm, lengths of 1 and chirp-z lengths.
FORWARD_CASES = [
    ((6, 10), {}),
    ((7, 9), {"norm": "ortho"}),
    ((3, 8, 8), {"s": (13, 5)}),
    ((8, 10), {"s": (4, 16), "norm": "forward"}),
    ((2, 5, 6), {"s": (7, 3), "axes": (2, 0)}),
    ((4, 6, 3), {"axes": (-1, 0), "norm": "backward"}),
    ((2, 13, 5, 17), {"axes": (3, 1)}),
    ((6, 10), {"axes": None}),
    ((3, 4, 6), {"axes": None, "s": (6, 5)}),
    ((1, 9), {}),
    ((9, 1), {"norm": "ortho"}),
    ((11, 13), {"s": (12, 11)}),
]


@pytest.mark.parametrize("shape, kwargs", FORWARD_CASES, ids=[str(c) for c in FORWARD_CASES])
@pytest.mark.parametrize("ours, numpys", FORWARD, ids=NAMES)
def test_forward_arguments_mean_what_they_mean_to_numpy(shape, kwargs, ours, numpys, precision):
    a = random_complex(shape, seed=len(shape) * 100 + shape[-1]).real
    got, want = ours(a, **kwargs), numpys(a, **kwargs)
    assert got.dtype == np.complex128 and got.shape == want.shape
    assert relative_error(got, want) < TOLERANCE[precision]


# (shape of the half spectrum, arguments): the default real length 2 (m - 1), odd and even
# real lengths in s cropping or padding the input, the halved axis anywhere.
INVERSE_CASES = [
    ((6, 6), {}),
    ((6, 6), {"s": (6, 11)}),
    ((6, 6), {"s": (5, 10), "norm": "ortho"}),
    ((5, 4), {"s": (9, 3), "norm": "forward"}),
    ((3, 8, 5), {"s": (8, 20)}),
    ((4, 7, 3), {"axes": (2, 0), "s": (3, 7)}),
    ((4, 6, 3), {"axes": (-1, 0)}),
    ((2, 13, 5, 9), {"axes": (3, 1), "norm": "backward"}),
    ((6, 10), {"axes": None}),
    ((3, 4, 6), {"axes": None, "s": (6, 5)}),
    ((1, 2), {}),
    ((7, 1), {"s": (7, 1)}),
    ((11, 7), {"s": (11, 13)}),
    ((8, 7), {}),  # 8 x 12 real
]


@pytest.mark.parametrize("shape, kwargs", INVERSE_CASES, ids=[str(c) for c in INVERSE_CASES])
@pytest.mark.parametrize("ours, numpys", INVERSE, ids=NAMES)
def test_inverse_arguments_mean_what_they_mean_to_numpy(shape, kwargs, ours, numpys, precision):
    # A random half spectrum: the imaginary parts a real image cannot have are ignored.
    a = random_complex(shape, seed=len(shape) * 100 + shape[-1])
    got, want = ours(a, **kwargs), numpys(a, **kwargs)
    assert got.dtype == np.float64 and got.shape == want.shape
    assert relative_error(got, want) < TOLERANCE[precision]


def _sharing(ny, nx):
    """(real array, half spectrum) of (ny, nx) and (ny, nx // 2 + 1), both at the start
    of one buffer."""
    half = ny * (nx // 2 + 1)
    buffer = np.zeros(2 * half)
    real = buffer[:ny * nx].reshape(ny, nx)
    return real, buffer.view(np.complex128).reshape(ny, nx // 2 + 1)


# (ny, nx): direct and chirp-z lengths, even and odd
OUT_SHAPES = [(6, 8), (5, 7), (11, 13)]


@pytest.mark.parametrize("ny, nx", OUT_SHAPES, ids=str)
@pytest.mark.parametrize("aliased", [False, True], ids=["separate", "over the input"])
def test_out_receives_the_result(ny, nx, aliased):
    tolerance = TOLERANCE[vorn_gpu.precision()]
    image, half = _sharing(ny, nx)
    image[...] = random_complex((ny, nx), seed=nx).real
    want = np.fft.rfft2(image)
    out = half if aliased else np.empty_like(half)
    assert vorn_gpu.rfft2(image, out=out) is out
    assert relative_error(out, want) < tolerance

    spectrum = random_complex(half.shape, seed=ny)
    image, half = _sharing(ny, nx)
    half[...] = spectrum
    want = np.fft.irfft2(spectrum, s=(ny, nx))
    out = image if aliased else np.empty_like(image)
    assert vorn_gpu.irfft2(half, s=(ny, nx), out=out) is out
    assert relative_error(out, want) < tolerance


def test_out_of_a_stack_with_the_halved_axis_first():
    a = random_complex((5, 3, 4), seed=2).real
    out = np.empty((3, 3, 4), complex)
    assert vorn_gpu.rfft2(a, axes=(2, 0), out=out) is out
    assert relative_error(out, np.fft.rfft2(a, axes=(2, 0))) < TOLERANCE[vorn_gpu.precision()]


@pytest.mark.parametrize("ours", [vorn_gpu.rfft2, vorn_gpu.rfftn], ids=NAMES)
def test_complex_input_is_treated_as_numpy_treats_it(ours):
    a = random_complex((4, 6), seed=4)
    if int(np.__version__.split(".")[0]) >= 2:
        with pytest.raises(TypeError):
            np.fft.rfft2(a)
        with pytest.raises(TypeError):
            ours(a)
        return
    with pytest.warns(np.ComplexWarning):
        want = np.fft.rfft2(a)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = ours(a)
    assert [w.category for w in caught] == [np.ComplexWarning]
    assert relative_error(got, want) < TOLERANCE[vorn_gpu.precision()]


Z = np.zeros((4, 6))
PRIME = np.zeros((13, 11))
# Arguments numpy refuses: ours raise the same exception type, for ValueError the same
# message, before any library call.
NUMPY_REFUSED = {
    "norm": (Z, {"norm": "unitary"}),
    "norm on chirp-z lengths": (PRIME, {"norm": "unitary"}),
    "axis beyond ndim": (Z, {"axes": (0, 2)}),
    "float axis": (Z, {"axes": (1.5, 0)}),
    "s longer than axes": (Z, {"s": (4, 4, 4)}),
    "zero length in s": (Z, {"s": (0, 4)}),
    "negative length in s": (Z, {"s": (4, -2)}),
    "float length in s": (Z, {"s": (2.5, 4)}),
    "1-D input": (np.zeros(8), {}),
    "empty axis": (np.zeros((0, 4)), {}),
}
INVERSE_REFUSED = {
    "a halved axis of 1 and no s": (np.zeros((4, 1)), {}),
    "a halved axis of 1 chosen by axes": (np.zeros((4, 1, 3)), {"axes": (2, 1)}),
}


@pytest.mark.parametrize("a, kwargs", NUMPY_REFUSED.values(), ids=NUMPY_REFUSED.keys())
@pytest.mark.parametrize("ours, numpys", [FORWARD[0], INVERSE[0]], ids=["rfft2", "irfft2"])
def test_refused_as_numpy_refuses(recorder, a, kwargs, ours, numpys):
    _refused_alike(a, kwargs, ours, numpys)
    assert recorder.calls == []


@pytest.mark.parametrize("a, kwargs", INVERSE_REFUSED.values(), ids=INVERSE_REFUSED.keys())
@pytest.mark.parametrize("ours, numpys", INVERSE, ids=NAMES)
def test_inverse_refused_as_numpy_refuses(recorder, a, kwargs, ours, numpys):
    _refused_alike(a, kwargs, ours, numpys)
    assert recorder.calls == []


def _refused_alike(a, kwargs, ours, numpys):
    with pytest.raises(Exception) as want:
        numpys(a, **kwargs)
    with pytest.raises(type(want.value)) as got:
        ours(a, **kwargs)
    if type(want.value) is ValueError:
        assert str(got.value) == str(want.value)


REFUSED = {
    "rfft2 out float64": (lambda: vorn_gpu.rfft2(Z, out=np.zeros((4, 4))), TypeError),
    "rfft2 out of the full shape": (lambda: vorn_gpu.rfft2(Z, out=np.zeros((4, 6), complex)),
                                    ValueError),
    "irfft2 out complex": (lambda: vorn_gpu.irfft2(Z, out=np.zeros((4, 10), complex)),
                           TypeError),
    "irfft2 out of the half shape": (lambda: vorn_gpu.irfft2(Z, out=np.zeros((4, 6))),
                                     ValueError),
    "irfft2 out strided": (lambda: vorn_gpu.irfft2(Z, out=np.zeros((4, 20))[:, ::2]),
                           ValueError),
    "rfftn three axes": (lambda: vorn_gpu.rfftn(np.zeros((2, 4, 6))), ValueError),
    "irfftn 1-D": (lambda: vorn_gpu.irfftn(np.zeros(8)), ValueError),
    "irfft2 repeated axis": (lambda: vorn_gpu.irfft2(Z, axes=(1, -1)), ValueError),
}


@pytest.mark.parametrize("call, error", REFUSED.values(), ids=REFUSED.keys())
def test_refused_without_calling_the_library(recorder, call, error):
    with pytest.raises(error):
        call()
    assert recorder.calls == []
