"""Wrong shapes and dtypes are refused before any pointer reaches the library."""
import numpy as np
import pytest

import vorn_gpu

Z = np.zeros((4, 6), complex)
PRIME = np.zeros((13, 11))  # lengths that take chirp-z
W = np.ones((4, 6))
KNOWN = np.ones((4, 6), bool)
READ_ONLY = np.zeros((4, 6), complex)
READ_ONLY.flags.writeable = False

REFUSED = {
    "fft2 one axis": (lambda: vorn_gpu.fft2(np.zeros((2, 4, 6)), axes=(1,)), ValueError),
    "fft2 three axes": (lambda: vorn_gpu.fft2(np.zeros((2, 4, 6)), axes=(0, 1, 2)), ValueError),
    "fft2 repeated axis": (lambda: vorn_gpu.fft2(np.zeros((2, 4, 6)), axes=(1, -2)), ValueError),
    "fft2 axes=None of 3-D": (lambda: vorn_gpu.fft2(np.zeros((2, 4, 6)), axes=None), ValueError),
    "ifft2 1-D": (lambda: vorn_gpu.ifft2(np.zeros(8)), ValueError),
    "fft2 scalar": (lambda: vorn_gpu.fft2(3.0), ValueError),
    "out complex64": (lambda: vorn_gpu.fft2(Z, out=np.zeros((4, 6), np.complex64)), TypeError),
    "out list": (lambda: vorn_gpu.fft2(Z, out=[[0j] * 6] * 4), TypeError),
    "out transposed shape": (lambda: vorn_gpu.fft2(Z, out=np.zeros((6, 4), complex)), ValueError),
    "out not of the padded shape": (
        lambda: vorn_gpu.fft2(Z, s=(4, 8), out=np.zeros((4, 6), complex)), ValueError),
    "out strided": (lambda: vorn_gpu.fft2(Z, out=np.zeros((4, 12), complex)[:, ::2]), ValueError),
    "out read-only": (lambda: vorn_gpu.fft2(Z, out=READ_ONLY), ValueError),
    "window shape": (lambda: vorn_gpu.project(Z, np.ones((6, 4))), ValueError),
    "window text": (lambda: vorn_gpu.project(Z, np.full((4, 6), "a")), TypeError),
    "mask shape": (lambda: vorn_gpu.project(Z, W, z0=Z, mask=np.ones((4, 5), bool)), ValueError),
    "mask float": (lambda: vorn_gpu.project(Z, W, z0=Z, mask=W), TypeError),
    "mask without z0": (lambda: vorn_gpu.project(Z, W, mask=KNOWN), ValueError),
    "z0 shape": (lambda: vorn_gpu.project(Z, W, z0=np.zeros((4, 5)), mask=KNOWN), ValueError),
    "iters float": (lambda: vorn_gpu.project(Z, W, iters=2.5), TypeError),
    "iters beyond int": (lambda: vorn_gpu.project(Z, W, iters=2**31), ValueError),
    "precision beyond int": (lambda: vorn_gpu.set_precision(2**40), ValueError),
    "precision 2": (lambda: vorn_gpu.set_precision(2), ValueError),
    "precision 7": (lambda: vorn_gpu.set_precision(7), ValueError),
    "precision 1.0": (lambda: vorn_gpu.set_precision(1.0), TypeError),
}


@pytest.mark.parametrize("call, error", REFUSED.values(), ids=REFUSED.keys())
def test_refused_without_calling_the_library(recorder, call, error):
    with pytest.raises(error):
        call()
    assert recorder.calls == []


# Arguments numpy.fft.fft2 refuses: ours raise the same exception type, and for
# ValueError the same message.
NUMPY_REFUSED = {
    "norm": (Z, {"norm": "unitary"}),
    "norm on chirp-z lengths": (PRIME, {"norm": "unitary"}),
    "zero length in s beside 13": (PRIME, {"s": (0, 13)}),
    "float length in s beside 13": (PRIME, {"s": (13, 2.5)}),
    "axis beyond ndim": (Z, {"axes": (0, 2)}),
    "negative axis beyond ndim": (Z, {"axes": (-3, 1)}),
    "float axis": (Z, {"axes": (1.5, 0)}),
    "s longer than axes": (Z, {"s": (4, 4, 4)}),
    "s shorter than axes": (Z, {"s": (4,)}),
    "zero length in s": (Z, {"s": (0, 4)}),
    "negative length in s": (Z, {"s": (4, -2)}),
    "float length in s": (Z, {"s": (2.5, 4)}),
    "1-D input": (np.zeros(8), {}),
    "0-D input": (np.float64(3.0), {}),
    "empty axis": (np.zeros((0, 4)), {}),
}


@pytest.mark.parametrize("a, kwargs", NUMPY_REFUSED.values(), ids=NUMPY_REFUSED.keys())
@pytest.mark.parametrize("ours, numpys", [(vorn_gpu.fft2, np.fft.fft2),
                                          (vorn_gpu.ifft2, np.fft.ifft2)], ids=["fft2", "ifft2"])
def test_refused_as_numpy_refuses(recorder, a, kwargs, ours, numpys):
    with pytest.raises(Exception) as want:
        numpys(a, **kwargs)
    with pytest.raises(type(want.value)) as got:
        ours(a, **kwargs)
    if type(want.value) is ValueError:
        assert str(got.value) == str(want.value)
    assert recorder.calls == []


@pytest.mark.parametrize("call", [
    lambda window: vorn_gpu.project(Z, window),
    lambda window: vorn_gpu.recover(Z.real, KNOWN, window),
], ids=["project", "recover"])
def test_complex_window_is_refused_with_type_error_before_any_library_call(recorder, call):
    """The library takes real weights: a complex window is a caller's mistake that
    dropping its imaginary part would hide, so it raises TypeError and nothing runs."""
    with pytest.raises(TypeError, match="window|band"):
        call(W + 0.5j)
    assert recorder.calls == []


# (transform, shape, arguments, the calls: name and (nx, ny, count))
STACKS = [
    (vorn_gpu.ifft2, (2, 3, 4, 6), {}, [("vg_fft2d_many", (6, 4, 6))]),
    (vorn_gpu.ifft2, (4, 6, 5), {"axes": (0, 1)}, [("vg_fft2d_many", (6, 4, 5))]),
    (vorn_gpu.ifft2, (4, 6, 5), {"axes": (2, 0), "s": (8, 3)}, [("vg_fft2d_many", (3, 8, 6))]),
    (vorn_gpu.ifft2, (0, 4, 6), {}, []),
    # chirp-z: forward and inverse of the padded stack
    (vorn_gpu.ifft2, (7, 4, 11), {}, [("vg_fft2d_many", (64, 4, 7))] * 2),
    (vorn_gpu.rfft2, (2, 3, 4, 6), {}, [("vg_rfft2d", (6, 4, 6))]),
    (vorn_gpu.rfftn, (4, 6, 5), {"axes": (2, 0)}, [("vg_rfft2d", (4, 5, 6))]),
    (vorn_gpu.irfft2, (5, 4, 4), {"s": (4, 7)}, [("vg_irfft2d", (7, 4, 5))]),
    (vorn_gpu.irfftn, (0, 4, 4), {"axes": (1, 2)}, []),
    (vorn_gpu.rfft2, (3, 4, 11), {}, [("vg_fft2d_many", (64, 4, 3))] * 2),
    (vorn_gpu.irfft2, (3, 4, 6), {"s": (4, 11)}, [("vg_fft2d_many", (64, 4, 3))] * 2),
]


@pytest.mark.parametrize("transform, shape, kwargs, calls", STACKS,
                         ids=[f"{c[0].__name__}{c[1:3]}" for c in STACKS])
def test_a_stack_is_one_library_call(recorder, transform, shape, kwargs, calls):
    transform(np.zeros(shape), **kwargs)
    assert [(name, args[:3]) for name, args in recorder.calls] == calls


def test_accepted_arrays_reach_the_library_as_nx_ny(recorder):
    vorn_gpu.ifft2(Z)
    vorn_gpu.project(Z, W, z0=Z, mask=KNOWN, iters=3, real=True, keep_last=True)
    (fft_name, fft_args), (project_name, project_args) = recorder.calls
    assert (fft_name, fft_args[:3]) == ("vg_fft2d", (6, 4, 1))
    assert (project_name, project_args[:4]) == ("vg_fft_project", (6, 4, 3, 3))
    assert None not in project_args[4:]
