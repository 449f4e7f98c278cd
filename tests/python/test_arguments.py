"""Wrong shapes and dtypes are refused before any pointer reaches the library."""
import numpy as np
import pytest

import vorn_gpu

Z = np.zeros((4, 6), complex)
W = np.ones((4, 6))
KNOWN = np.ones((4, 6), bool)
READ_ONLY = np.zeros((4, 6), complex)
READ_ONLY.flags.writeable = False

REFUSED = {
    "fft2 3-D": (lambda: vorn_gpu.fft2(np.zeros((2, 4, 6))), ValueError),
    "ifft2 1-D": (lambda: vorn_gpu.ifft2(np.zeros(8)), ValueError),
    "fft2 scalar": (lambda: vorn_gpu.fft2(3.0), ValueError),
    "out complex64": (lambda: vorn_gpu.fft2(Z, out=np.zeros((4, 6), np.complex64)), TypeError),
    "out list": (lambda: vorn_gpu.fft2(Z, out=[[0j] * 6] * 4), TypeError),
    "out transposed shape": (lambda: vorn_gpu.fft2(Z, out=np.zeros((6, 4), complex)), ValueError),
    "out strided": (lambda: vorn_gpu.fft2(Z, out=np.zeros((4, 12), complex)[:, ::2]), ValueError),
    "out read-only": (lambda: vorn_gpu.fft2(Z, out=READ_ONLY), ValueError),
    "window shape": (lambda: vorn_gpu.project(Z, np.ones((6, 4))), ValueError),
    "window complex": (lambda: vorn_gpu.project(Z, W + 0j), TypeError),
    "window text": (lambda: vorn_gpu.project(Z, np.full((4, 6), "a")), TypeError),
    "mask shape": (lambda: vorn_gpu.project(Z, W, z0=Z, mask=np.ones((4, 5), bool)), ValueError),
    "mask float": (lambda: vorn_gpu.project(Z, W, z0=Z, mask=W), TypeError),
    "mask without z0": (lambda: vorn_gpu.project(Z, W, mask=KNOWN), ValueError),
    "z0 shape": (lambda: vorn_gpu.project(Z, W, z0=np.zeros((4, 5)), mask=KNOWN), ValueError),
    "iters float": (lambda: vorn_gpu.project(Z, W, iters=2.5), TypeError),
    "iters beyond int": (lambda: vorn_gpu.project(Z, W, iters=2**31), ValueError),
    "precision beyond int": (lambda: vorn_gpu.set_precision(2**40), ValueError),
}


@pytest.mark.parametrize("call, error", REFUSED.values(), ids=REFUSED.keys())
def test_refused_without_calling_the_library(recorder, call, error):
    with pytest.raises(error):
        call()
    assert recorder.calls == []


def test_accepted_arrays_reach_the_library_as_nx_ny(recorder):
    vorn_gpu.ifft2(Z)
    vorn_gpu.project(Z, W, z0=Z, mask=KNOWN, iters=3, real=True, keep_last=True)
    (fft_name, fft_args), (project_name, project_args) = recorder.calls
    assert (fft_name, fft_args[:3]) == ("vg_fft2d", (6, 4, 1))
    assert (project_name, project_args[:4]) == ("vg_fft_project", (6, 4, 3, 3))
    assert None not in project_args[4:]
