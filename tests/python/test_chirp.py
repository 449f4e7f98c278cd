"""Lengths the library does not transform itself: chirp-z on its 2-D transforms."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import vorn_gpu
from conftest import TOLERANCE, random_complex, relative_error
from vorn_gpu import _chirp, _cli, _extended

# Every n in 1..257 against these other-axis lengths: forward as (n, other), inverse
# as (other, n). One process per precision; the worst error and its case are printed.
SWEEP_OTHERS = (1, 2, 16, 11, 31)
SWEEP_BOUND = {"fp64": 1e-13, "fp32": 1e-5}
SWEEP = f"""
import json, numpy as np, vorn_gpu
rng = np.random.default_rng(0)
worst = (0.0, None)
for n in range(1, 258):
    for other in {SWEEP_OTHERS}:
        for ours, numpys, shape in ((vorn_gpu.fft2, np.fft.fft2, (n, other)),
                                    (vorn_gpu.ifft2, np.fft.ifft2, (other, n))):
            a = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
            want = numpys(a)
            error = np.linalg.norm(ours(a) - want) / np.linalg.norm(want)
            if error > worst[0]:
                worst = (error, [ours.__name__, shape])
print(json.dumps(worst))
"""


def test_every_length_up_to_257_matches_numpy_in_both_precisions():
    # lavapipe's worker threads cost more CPU than they save on transforms this small
    env = dict(os.environ, LP_NUM_THREADS="0",
               PYTHONPATH=os.path.dirname(os.path.dirname(vorn_gpu.__file__)))
    children = {p: subprocess.Popen([sys.executable, "-c", SWEEP], stdout=subprocess.PIPE,
                                    env=dict(env, VORN_GPU_PRECISION=p), text=True)
                for p in SWEEP_BOUND}
    worst = {p: child.communicate(timeout=300)[0] for p, child in children.items()}
    assert all(child.returncode == 0 for child in children.values())
    for p, line in worst.items():
        error, case = json.loads(line)
        assert error <= SWEEP_BOUND[p], (p, error, case)


LONG_DOUBLE = np.longdouble


def _oracle_axis(a, axis, inverse):
    """The DFT along one axis in long double, from a table of the n roots of unity."""
    a = np.moveaxis(a, axis, 0)
    n = a.shape[0]
    angle = 8 * np.arctan(LONG_DOUBLE(1)) / n * np.arange(n, dtype=LONG_DOUBLE)
    roots = np.cos(angle) + (1j if inverse else -1j) * np.sin(angle)
    k = np.arange(n)
    blocks = np.array_split(k, -(-n // 256))  # keeps the table of roots per block small
    result = np.concatenate([roots[np.outer(rows, k) % n] @ a for rows in blocks])
    return np.moveaxis(result / n if inverse else result, 0, axis)


def oracle(a, inverse):
    return _oracle_axis(_oracle_axis(a.astype(np.clongdouble), 0, inverse), 1, inverse)


def long_relative_error(got, want):
    return float(np.sqrt(np.sum(np.abs(got - want) ** 2) / np.sum(np.abs(want) ** 2)))


@pytest.mark.parametrize("shape, inverse", [((509, 383), False), ((1021, 1), True),
                                            ((4093, 2), False)], ids=str)
def test_large_non_smooth_shapes_are_as_accurate_as_pocketfft(shape, inverse, monkeypatch):
    monkeypatch.delenv("VORN_GPU_PRECISION", raising=False)
    vorn_gpu.set_precision(0)
    a = random_complex(shape, seed=shape[0])
    want = oracle(a, inverse)
    ours = (vorn_gpu.ifft2 if inverse else vorn_gpu.fft2)(a)
    pocketfft = (np.fft.ifft2 if inverse else np.fft.fft2)(a)
    vorn_gpu.set_precision(-1)
    assert long_relative_error(ours, want) <= 10 * long_relative_error(pocketfft, want)


def test_kernel_spectra_are_kept_in_a_bounded_lru_cache(monkeypatch):
    _chirp.clear_kernel_cache()
    made = []
    real = _chirp._kernel
    monkeypatch.setattr(_chirp, "_kernel", lambda n, *rest: made.append(n) or real(n, *rest))
    lengths = list(range(12, 14 + _chirp.KERNEL_CACHE_SIZE))  # beside an axis of 11 each time
    for n in lengths + lengths[-3:]:
        vorn_gpu.fft2(np.ones((n, 11)))
    assert made == [11] + lengths  # the repeated lengths come from the cache
    cached = _chirp.cached_kernels()
    assert len(cached) == _chirp.KERNEL_CACHE_SIZE
    assert {key[0] for key in cached} == {11, *lengths[1 - _chirp.KERNEL_CACHE_SIZE:]}
    vorn_gpu.fft2(np.ones((lengths[0], 11)))  # dropped: made again
    assert made[-1] == lengths[0]


def test_a_spectrum_made_in_single_precision_serves_double_at_full_accuracy(monkeypatch):
    """Kernel spectra are computed on the host, so one serves both precisions."""
    monkeypatch.delenv("VORN_GPU_PRECISION", raising=False)
    _chirp.clear_kernel_cache()
    a = random_complex((13, 11), seed=1)
    for p in (1, 0):
        vorn_gpu.set_precision(p)
        got = vorn_gpu.fft2(a)
    vorn_gpu.set_precision(-1)
    assert relative_error(got, np.fft.fft2(a)) < TOLERANCE[0]
    assert [key for key in _chirp.cached_kernels() if key[0] == 13] == [
        (13, _chirp.padded_length(13), False)]


def ulp(got, want):
    """The largest error in units in the last place, as numpy.testing's nulp checks count it."""
    return float(np.max(np.abs(got - want) / np.spacing(np.maximum(np.abs(got), np.abs(want)))))


def round_trip_ulp(forward, inverse, shape):
    """Median over seeds of the worst round trip, both ways, on scipy's test data
    (uniform in [0, 1) real and imaginary: a large mean)."""
    worst = []
    for seed in range(5):
        rng = np.random.RandomState(seed)
        x = rng.rand(*shape) + 1j * rng.rand(*shape)
        worst.append(max(ulp(inverse(forward(x)), x), ulp(forward(inverse(x)), x)))
    return float(np.median(worst))


PRIMES = [n for n in range(11, 129) if all(n % d for d in range(2, n))]
# Every prime length that takes chirp-z up to 128, where pocketfft computes a
# direct DFT; then mixed, composite and long lengths.
ROUND_TRIP_SHAPES = [(n, n) for n in PRIMES] + [(13, 17), (46, 46), (51, 51), (92, 92),
                                                 (509, 383), (4099, 3)]


@pytest.mark.parametrize("shape", ROUND_TRIP_SHAPES, ids=str)
def test_round_trips_are_within_twice_pocketffts_ulp(shape, monkeypatch):
    monkeypatch.delenv("VORN_GPU_PRECISION", raising=False)
    vorn_gpu.set_precision(0)
    ours = round_trip_ulp(vorn_gpu.fft2, vorn_gpu.ifft2, shape)
    vorn_gpu.set_precision(-1)
    assert ours <= 2 * round_trip_ulp(np.fft.fft2, np.fft.ifft2, shape)


@pytest.mark.parametrize("shape, inverse", [((92, 92), False), ((13, 17), True),
                                            ((46, 23), False)], ids=str)
def test_each_element_is_within_three_times_numpys_error(shape, inverse, monkeypatch):
    monkeypatch.delenv("VORN_GPU_PRECISION", raising=False)
    vorn_gpu.set_precision(0)
    rng = np.random.RandomState(sum(shape))
    x = rng.rand(*shape) + 1j * rng.rand(*shape)
    want = oracle(x, inverse)
    ours = (vorn_gpu.ifft2 if inverse else vorn_gpu.fft2)(x)
    vorn_gpu.set_precision(-1)
    pocketfft = (np.fft.ifft2 if inverse else np.fft.fft2)(x)
    assert np.abs(ours - want).max() <= 3 * np.abs(pocketfft - want).max()


def test_bench_takes_a_non_smooth_shape(capsys):
    assert _cli.main(["bench", "--sizes", "13x11", "--stacks", "2x13x11", "--repeat", "1"]) == 0
    rows = [line.split() for line in capsys.readouterr().out.splitlines()[2:-1]]  # device,
    # header, the closing note
    assert [row[:3] for row in rows] == [[name, size, p] for name, size in [
        ("fft2", "13x11"), ("rfft2", "13x11"), ("fft2", "2x13x11")] for p in ("FP64", "FP32")]
    assert all(float(row[-1]) < 1e-5 for row in rows)


@pytest.mark.parametrize("n", [13, 509, 4099])
def test_root_numerators_are_reduced_before_the_angle(n):
    """A numerator far beyond n gives the root of its remainder, to the last bit."""
    k = np.arange(n, dtype=np.int64)
    for sign in (1, -1):
        np.testing.assert_array_equal(_extended.unit_roots(k + n * 10**12, n, sign),
                                      _extended.unit_roots(k, n, sign))


@pytest.mark.parametrize("shape", [(1, 1), (1, 2), (13, 1), (13, 17), (64, 509)], ids=str)
def test_the_split_off_constant_and_corner_leave_mean_zero_and_zero_at_the_corner(shape):
    # a stack of three images with large means of their own
    means = np.array([1000 * (1 + 2j), -300j, 7.0])[:, None, None]
    work = means + random_complex((3,) + shape, seed=shape[0])
    constant, corner = _chirp._constant_and_corner(work)
    rest = work - constant[:, None, None]
    rest[:, 0, 0] -= corner
    scale = abs(work).max(axis=(1, 2))
    assert np.all(abs(rest[:, 0, 0]) <= 1e-12 * abs(work[:, 0, 0]))
    assert np.all(abs(rest.mean(axis=(1, 2))) <= 1e-12 * scale)


def test_a_stack_goes_through_in_pieces_of_bounded_padded_size(monkeypatch):
    counts = []
    real = _chirp._library_transform

    def counting(lib, work, inverse):
        counts.append(len(work))
        real(lib, work, inverse)
    monkeypatch.setattr(_chirp, "_library_transform", counting)
    padded_image = 16 * _chirp.padded_length(13) * _chirp.padded_length(11)
    monkeypatch.setattr(_chirp, "PADDED_PIECE_BYTES", 2 * padded_image)  # two images a piece
    a = random_complex((5, 13, 11), seed=9)
    got = vorn_gpu.ifft2(a, norm="ortho")
    assert counts == [2, 2, 2, 2, 1, 1]  # forward and inverse per piece
    assert relative_error(got, np.fft.ifft2(a, norm="ortho")) < TOLERANCE[vorn_gpu.precision()]
