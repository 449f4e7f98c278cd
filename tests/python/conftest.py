import numpy as np
import pytest

import vorn_gpu
from vorn_gpu import _fill, _library, _recover

# Relative error (in the 2-norm) allowed per precision: 0 double, 1 single.
TOLERANCE = {0: 1e-12, 1: 1e-5}


def relative_error(got, want):
    return np.linalg.norm(got - want) / max(np.linalg.norm(want), np.finfo(float).tiny)


def random_complex(shape, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def band_limited(shape, band, seed, real=True):
    """Random array whose spectrum lies in the disk of radius band * Nyquist (numpy only)."""
    fy, fx = np.meshgrid(np.fft.fftfreq(shape[0]), np.fft.fftfreq(shape[1]), indexing="ij")
    window = np.hypot(fx, fy) <= band / 2
    z = np.fft.ifft2(window * np.fft.fft2(random_complex(shape, seed)))
    return (z.real if real else z), window


def numpy_loop(observed, known, window, iterations, real):
    """The recovery loop in numpy: from recover's starting values (local means of the
    known samples), band-limit, then reset the known samples (and realness)."""
    gap = _recover.resolved_gap(_recover._band_radius(window))
    z = _fill.local_means(np.asarray(observed, complex), known, gap)
    if real:
        z = z.real.astype(complex)
    for _ in range(iterations):
        z = np.fft.ifft2(window * np.fft.fft2(z))
        z[known] = observed[known]
        if real:
            z = z.real.astype(complex)
    return z.real if real else z


@pytest.fixture(params=[0, 1], ids=["fp64", "fp32"])
def precision(request, monkeypatch):
    """Runs a test once in double and once in single precision."""
    monkeypatch.delenv("VORN_GPU_PRECISION", raising=False)
    vorn_gpu.set_precision(request.param)
    yield request.param
    vorn_gpu.set_precision(-1)


class RecordingLibrary:
    """Stands in for the loaded library: records every call and returns 0."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def call(*args):
            self.calls.append((name, args))
            return 0
        return call


@pytest.fixture
def recorder(monkeypatch):
    fake = RecordingLibrary()
    monkeypatch.setattr(_library, "library", lambda: fake)
    return fake
