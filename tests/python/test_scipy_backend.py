import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
import scipy.fft

import vorn_gpu
from conftest import TOLERANCE, random_complex, relative_error
from vorn_gpu import _fft, _real

# (function, shape, arguments, dtype): served when two distinct axes of any
# lengths are transformed.
SERVED = [
    ("fft2", (6, 10), {}, np.complex128),
    ("ifft2", (3, 8, 12), {"norm": "ortho"}, np.complex128),
    ("fft2", (4, 6, 3), {"axes": (-1, 0), "s": (5, 8)}, np.float64),
    ("fftn", (6, 10), {}, np.complex64),
    ("ifftn", (2, 5, 7), {"s": (6, 4)}, np.float32),
    ("fftn", (2, 5, 7), {"axes": (2, 0), "norm": "forward"}, np.complex128),
    ("ifft2", (4, 6), {"norm": "backward", "workers": 2, "overwrite_x": True}, np.complex128),
    ("fft2", (8, 11), {}, np.complex128),
    ("fft2", (8, 6), {"s": (8, 13)}, np.float64),
    ("ifftn", (13, 2, 9), {"axes": (0, 2)}, np.complex64),
    ("fft2", (6, 10), {}, np.float16),
    ("fft2", (4, 6), {"workers": -1, "axes": None}, np.complex128),
    ("ifft2", (4, 6), {"workers": -os.cpu_count()}, np.complex64),
    ("rfft2", (6, 10), {}, np.float64),
    ("rfft2", (3, 7, 9), {"norm": "ortho"}, np.float32),
    ("rfft2", (13, 11), {"workers": 2}, np.int64),
    ("irfft2", (3, 8, 6), {"s": (8, 11)}, np.complex128),
    ("irfft2", (4, 6), {}, np.complex64),
    ("rfftn", (2, 5, 7), {"axes": (2, 0)}, np.float64),
    ("rfftn", (2, 5, 7), {"s": (6, 9)}, np.float16),
    ("irfftn", (11, 7), {"s": (11, 13)}, np.complex128),
    ("irfftn", (2, 6, 4), {"axes": (0, 1), "norm": "forward"}, np.float32),
]
# ...and left to scipy otherwise.
FALLBACK = [
    ("fftn", (4, 6, 8), {}, np.complex128),
    ("ifftn", (4, 6, 8), {"axes": (1,)}, np.complex128),
    ("fft2", (8, 6), {}, np.longdouble),
    ("fft2", (3, 4, 6), {"axes": None}, np.complex128),
    ("rfftn", (4, 6, 8), {}, np.float64),
    ("irfftn", (4, 6, 8), {"axes": (1,)}, np.complex128),
    ("rfft2", (8, 6), {}, np.longdouble),
]


def scipy_input(shape, dtype):
    a = random_complex(shape, seed=sum(shape))
    return (a if np.dtype(dtype).kind == "c" else a.real).astype(dtype)


@pytest.fixture
def transforms(monkeypatch):
    """Counts the transforms the binding computes."""
    calls = []

    def counting(function):
        def call(*args, **kwargs):
            calls.append(args)
            return function(*args, **kwargs)
        return call
    for module, name in [(_fft, "transform"), (_real, "real_forward"), (_real, "real_inverse")]:
        monkeypatch.setattr(module, name, counting(getattr(module, name)))
    return calls


@pytest.mark.parametrize("name, shape, kwargs, dtype", SERVED + FALLBACK,
                         ids=[str(c[:3]) for c in SERVED + FALLBACK])
def test_results_are_scipys(transforms, name, shape, kwargs, dtype):
    x = scipy_input(shape, dtype)
    want = getattr(scipy.fft, name)(x.copy(), **kwargs)  # overwrite_x may spoil its input
    with scipy.fft.set_backend(vorn_gpu.scipy_backend):
        got = getattr(scipy.fft, name)(x, **kwargs)
    served = (name, shape, kwargs, dtype) in SERVED
    assert len(transforms) == served
    assert got.dtype == want.dtype and got.shape == want.shape
    tolerance = TOLERANCE[1 if got.dtype in (np.complex64, np.float32) else vorn_gpu.precision()]
    assert relative_error(got, want) < (tolerance if served else 1e-15)


@pytest.mark.parametrize("name, kwargs, error", [
    ("fft2", {"axes": (0, 0)}, ValueError),
    ("fft2", {"norm": "unitary"}, ValueError),
    ("ifftn", {"plan": object()}, NotImplementedError),
    ("fft2", {"workers": 0}, ValueError),
    ("ifft2", {"workers": -10**6}, ValueError),
    ("fftn", {"workers": "many"}, TypeError),
    ("fft2", {"workers": 2.5}, TypeError),
])
def test_scipy_reports_the_arguments_it_refuses(transforms, name, kwargs, error):
    with scipy.fft.set_backend(vorn_gpu.scipy_backend), pytest.raises(error):
        getattr(scipy.fft, name)(np.ones((4, 4)), **kwargs)
    assert transforms == []


@pytest.mark.parametrize("name", ["rfft2", "rfftn"])
def test_complex_input_to_a_real_transform_is_left_to_scipy_which_refuses_it(transforms, name):
    with scipy.fft.set_backend(vorn_gpu.scipy_backend), pytest.raises(TypeError):
        getattr(scipy.fft, name)(random_complex((4, 6), seed=1))
    assert transforms == []


def test_other_functions_are_left_to_scipy(transforms):
    x = random_complex((8, 8), seed=5)
    with scipy.fft.set_backend(vorn_gpu.scipy_backend):
        got = scipy.fft.fft(x, axis=0)
    np.testing.assert_array_equal(got, scipy.fft.fft(x, axis=0))
    assert transforms == []


def test_the_global_backend_serves_threads_started_later(transforms):
    """set_backend holds for its own thread only; the global form, with scipy's own
    backend registered for the rest, reaches every thread."""
    x = random_complex((8, 8), seed=6)
    want = scipy.fft.fft(x)
    results = {}

    def worker():
        results["fft2"], results["fft"] = scipy.fft.fft2(x), scipy.fft.fft(x)
    try:
        scipy.fft.set_global_backend(vorn_gpu.scipy_backend)
        scipy.fft.register_backend("scipy")
        thread = threading.Thread(target=worker)
        thread.start()
        thread.join()
    finally:
        scipy.fft.set_global_backend("scipy")
    assert len(transforms) == 1
    assert relative_error(results["fft2"], np.fft.fft2(x)) < TOLERANCE[vorn_gpu.precision()]
    np.testing.assert_array_equal(results["fft"], want)


# scipy's own tests of its transforms (those ported from numpy's among them), run
# through the backend in a pytest of their own
SCIPY_SUITES = [("tests", "test_numpy.py"), ("_pocketfft", "tests", "test_basic.py")]


def test_scipys_own_suites_pass_through_the_backend(tmp_path):
    suites = [os.path.join(os.path.dirname(scipy.fft.__file__), *path) for path in SCIPY_SUITES]
    here = os.path.dirname(os.path.abspath(__file__))
    package = os.path.dirname(os.path.dirname(vorn_gpu.__file__))
    # scipy's tolerances are double precision's
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package, here]), VORN_GPU_PRECISION="fp64")
    env.pop("VORN_VULKAN_NO_FP64", None)
    child = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                            "-p", "backend_everywhere", *suites], env=env, cwd=tmp_path,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stdout[-4000:] + child.stderr[-2000:]
    served = json.loads(child.stdout.rsplit("served ", 1)[1])
    # each served at least once
    assert set(served) == {"fft2", "ifft2", "fftn", "ifftn", "rfft2", "irfft2", "rfftn", "irfftn"}


NO_DEVICE = """
import warnings, numpy as np, scipy.fft, vorn_gpu
x = np.arange(12.0).reshape(3, 4)
scipy.fft.set_global_backend(vorn_gpu.scipy_backend)
scipy.fft.register_backend("scipy")
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    got = [scipy.fft.fft2(x), scipy.fft.ifftn(x)]
assert np.array_equal(got[0], np.fft.fft2(x)) and np.allclose(got[1], np.fft.ifftn(x))
print(len(caught), caught[0].category.__name__, caught[0].message)
try:
    vorn_gpu.fft2(x)
except vorn_gpu.VornError as e:
    print("fft2 raises", e.code)
"""


@pytest.mark.parametrize("device, code", [(None, -41), ("7", -40)], ids=["no GPU", "bad index"])
def test_without_a_usable_device_the_backend_declines_with_one_warning(device, code):
    import subprocess
    import sys
    env = {k: v for k, v in os.environ.items() if k != "VORN_VULKAN_DEVICE"}
    if device is not None:
        env["VORN_VULKAN_DEVICE"] = device
    child = subprocess.run([sys.executable, "-c", NO_DEVICE], env=env, capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    warned, raised = child.stdout.splitlines()[0], child.stdout.splitlines()[-1]
    assert warned.startswith("1 RuntimeWarning vorn_gpu.scipy_backend declines")
    assert f"[{code}]" in warned and raised == f"fft2 raises {code}"
