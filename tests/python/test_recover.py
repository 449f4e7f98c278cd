import contextlib
import signal
import warnings

import numpy as np
import pytest
from scipy import ndimage

import vorn_gpu
from conftest import band_limited, numpy_loop, random_complex
from vorn_gpu import _fill, _recover

SHAPE = (32, 48)
BAND = 0.3


def known_pixels(shape, fraction, seed):
    return np.random.default_rng(seed).random(shape) < fraction


def test_band_window_is_the_disk_of_the_given_radius():
    truth, window = band_limited((24, 40), 0.45, seed=0)
    np.testing.assert_array_equal(vorn_gpu.band_window((24, 40), 0.45), window)
    full = vorn_gpu.band_window((8, 8), 1.0)  # passes Nyquist on each axis, not on the diagonal
    assert full[0, 4] == full[4, 0] == 1.0 and full[4, 4] == full[3, 3] == 0.0


@pytest.mark.parametrize("real", [True, False], ids=["real", "complex"])
@pytest.mark.parametrize("band_as", ["fraction", "window"])
def test_matches_the_numpy_loop_and_finds_the_signal(real, band_as):
    truth, window = band_limited(SHAPE, BAND, seed=1, real=real)
    known = known_pixels(SHAPE, 0.4, seed=2)
    observed = np.where(known, truth, np.nan)  # unknown samples must not be read
    band = BAND if band_as == "fraction" else window.astype(float)
    result = vorn_gpu.recover(observed, known, band, iterations=60, chunk=25)
    assert result.image.dtype == (np.float64 if real else np.complex128)
    want = numpy_loop(observed, known, window, 60, real)
    assert np.linalg.norm(result.image - want) <= 1e-9 * np.linalg.norm(want)
    np.testing.assert_array_equal(result.image[known], observed[known])
    assert list(result.iterations) == [25, 50, 60]
    assert np.all(np.diff(result.misfit) < 0)
    full = vorn_gpu.recover(observed, known, band, iterations=400, tol=1e-10)
    assert np.linalg.norm(full.image - truth) < 1e-6 * np.linalg.norm(truth)


def test_misfit_is_that_of_the_band_limited_estimate_and_tol_stops():
    truth, window = band_limited(SHAPE, BAND, seed=3)
    known = known_pixels(SHAPE, 0.4, seed=4)
    seen = []
    result = vorn_gpu.recover(truth, known, BAND, iterations=1000, tol=1e-4, chunk=10,
                              callback=lambda done, misfit: seen.append((done, misfit)))
    assert seen == list(zip(result.iterations, result.misfit))
    assert result.misfit[-1] <= 1e-4 < result.misfit[-2] and result.iterations[-1] < 1000
    for done, misfit in seen[:3]:
        estimate = np.fft.ifft2(window * np.fft.fft2(numpy_loop(truth, known, window, done - 1,
                                                                True)))
        want = np.linalg.norm(estimate[known] - truth[known]) / np.linalg.norm(truth[known])
        assert misfit == pytest.approx(want, rel=1e-8)


def test_progress_bar_on_request(capsys):
    truth, _ = band_limited((16, 16), BAND, seed=5)
    vorn_gpu.recover(truth, known_pixels((16, 16), 0.5, seed=6), BAND, iterations=6, chunk=3,
                     progress=True)
    bar = capsys.readouterr().err
    assert "recover" in bar and "6/6" in bar and "misfit" in bar


@pytest.mark.parametrize("chunk, last_count, per_iteration, expected", [
    (7, 3, 3.0, 7),  # fixed by the caller
    (None, 0, float("inf"), _recover.FIRST_CHUNK),
    (None, 5, 0.01, 10),  # far within the budget: grows by GROWTH
    (None, 10, 0.1, 5),  # 0.1 s each: five fit half a second
    (None, 10, 10.0, 1),
    (None, 800, 1e-6, _recover.MAX_CHUNK),
])
def test_chunks_grow_within_half_a_second(chunk, last_count, per_iteration, expected):
    assert (_recover.SECONDS_PER_CALL, _recover.GROWTH) == (0.5, 2)
    assert _recover._next_chunk(chunk, last_count, per_iteration) == expected


def test_chunk_sizes_follow_the_fastest_iteration_seen(monkeypatch):
    """A call slowed by a busy host does not shrink the ones after it."""
    clock = iter([0.0, 0.5, 1.0, 3.0, 3.0, 3.6])  # 0.1 s per iteration, then one slow call
    monkeypatch.setattr(_recover.time, "perf_counter", lambda: next(clock))
    truth, _ = band_limited((16, 16), BAND, seed=15)
    result = vorn_gpu.recover(truth, known_pixels((16, 16), 0.5, seed=16), BAND, iterations=15,
                              stall=None)
    assert list(result.iterations) == [5, 10, 15]


# (ny, nx): odd, prime and one-pixel axes, each run at next_fast_len and cropped back
PADDED_SHAPES = [(31, 47), (1, 13), (11, 1), (25, 22)]


@pytest.mark.parametrize("pad", ["reflect", "edge", "constant"])
@pytest.mark.parametrize("shape", PADDED_SHAPES, ids=str)
def test_padding_runs_the_loop_at_next_fast_len_and_crops(shape, pad):
    size = tuple(vorn_gpu.next_fast_len(n) for n in shape)
    truth, _ = band_limited(shape, 0.6, seed=sum(shape))
    known = known_pixels(shape, 0.5, seed=1)
    known[0, 0] = True
    widths = [(0, n - m) for n, m in zip(size, shape)]
    if pad == "constant":
        values, marks = np.pad(truth, widths), np.pad(known, widths, constant_values=True)
    else:
        values, marks = np.pad(truth, widths, mode=pad), np.pad(known, widths, mode=pad)
    window = vorn_gpu.band_window(size, 0.6)
    want = numpy_loop(values, marks, window, 12, real=True)[: shape[0], : shape[1]]
    result = vorn_gpu.recover(truth, known, 0.6, iterations=12, chunk=4, pad=pad, stall=None)
    assert result.image.shape == shape
    assert np.linalg.norm(result.image - want) <= 1e-9 * np.linalg.norm(want)
    np.testing.assert_array_equal(result.image[known], truth[known])
    # The misfit is that of the caller's known samples, not of their padded copies.
    estimate = np.fft.ifft2(window * np.fft.fft2(numpy_loop(values, marks, window, 11, True)))
    estimate = estimate.real[: shape[0], : shape[1]]
    misfit = np.linalg.norm(estimate[known] - truth[known]) / np.linalg.norm(truth[known])
    assert result.misfit[-1] == pytest.approx(misfit, rel=1e-8)


def test_unsupported_lengths_stay_refused_without_padding():
    with pytest.raises(vorn_gpu.VornError, match=r"next_fast_len\(47\) = 48"):
        vorn_gpu.recover(np.ones((32, 47)), np.ones((32, 47), bool), 0.5, pad=None)
    with pytest.raises(ValueError, match="padded"):  # a window must have the shape the loop runs at
        vorn_gpu.recover(np.ones((32, 47)), np.ones((32, 47), bool), np.ones((32, 47)))


TRUTH, _ = band_limited(SHAPE, BAND, seed=10)
NOISE = np.random.default_rng(11).standard_normal(SHAPE)  # far from band-limited: stalls
# (observed, arguments, reason, converged, misfits if exact, warns)
VERDICTS = {
    "tol reached": (TRUTH, {"tol": 1e-4}, "tol", True, None, False),
    "zero data meets tol=0 at once": (0 * TRUTH, {"tol": 0.0}, "tol", True, [0.0], False),
    "iterations exhausted": (TRUTH, {"iterations": 6}, "iterations", False, None, False),
    "iterations exhausted before tol": (TRUTH, {"iterations": 6, "tol": 1e-12}, "iterations",
                                        False, None, True),
    "stalled": (NOISE, {}, "stalled", True, None, False),
    "stalled above tol": (NOISE, {"tol": 1e-12}, "stalled", False, None, True),
    "callback asked to stop": (TRUTH, {"callback": lambda done, misfit: done >= 4}, "callback",
                               False, None, False),
}


@pytest.mark.parametrize("observed, changes, reason, converged, misfits, warns",
                         VERDICTS.values(), ids=VERDICTS.keys())
def test_the_verdict_says_why_the_loop_stopped(observed, changes, reason, converged, misfits,
                                               warns):
    arguments = dict(iterations=2000, chunk=2)
    arguments.update(changes)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = vorn_gpu.recover(observed, known_pixels(SHAPE, 0.4, seed=12), BAND, **arguments)
    assert (result.reason, result.converged) == (reason, converged)
    assert result.iterations[-1] < arguments["iterations"] or reason == "iterations"
    if misfits is not None:
        assert list(result.misfit) == misfits and list(result.iterations) == [2]
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert messages == ([f"recover: misfit {result.misfit[-1]:.3e} after {result.iterations[-1]} "
                         f"iterations has not reached tol=1e-12 (stopped: {reason})"]
                        if warns else [])


@pytest.mark.parametrize("changes", [{"stall": None}, {"tol": 1e-30}],
                         ids=["no stall", "tol below"])
def test_a_misfit_at_the_precisions_floor_is_converged(changes, precision):
    floor = _recover.FLOOR_ROUNDINGS * np.finfo(np.float32 if precision else np.float64).eps
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = vorn_gpu.recover(TRUTH, known_pixels(SHAPE, 0.4, seed=12), BAND,
                                  iterations=3000, chunk=10, **changes)
    assert (result.reason, result.converged) == ("precision floor", True)
    assert result.misfit[-1] <= floor < result.misfit[-2]


def test_clip_bounds_the_filled_in_samples_only():
    known = known_pixels(SHAPE, 0.3, seed=13)
    observed = np.where(known, 255 * (TRUTH > 0), 0).astype(np.uint8)  # edges: overshoot
    raw = vorn_gpu.recover(observed, known, BAND, iterations=20, stall=None).image
    assert raw.min() < 0 and raw.max() > 255
    clipped = vorn_gpu.recover(observed, known, BAND, iterations=20, stall=None, clip=(0, 255))
    np.testing.assert_array_equal(clipped.image, np.clip(raw, 0, 255))


SHIFTED_DISK = np.fft.fftshift(vorn_gpu.band_window(SHAPE, BAND))


def test_a_shifted_window_is_taken_as_such_and_guessed_otherwise():
    np.testing.assert_array_equal(vorn_gpu.band_window(SHAPE, BAND, shifted=True), SHIFTED_DISK)
    known = known_pixels(SHAPE, 0.4, seed=14)
    want = vorn_gpu.recover(TRUTH, known, BAND, iterations=10, chunk=5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = vorn_gpu.recover(TRUTH, known, SHIFTED_DISK, iterations=10, chunk=5, shifted=True)
        for window in (vorn_gpu.band_window(SHAPE, BAND), np.ones(SHAPE)):
            vorn_gpu.recover(TRUTH, known, window, iterations=1)
    np.testing.assert_array_equal(got.image, want.image)
    with pytest.warns(UserWarning, match="numpy.fft.ifftshift.*|.*shifted=True"):
        vorn_gpu.recover(TRUTH, known, SHIFTED_DISK, iterations=1)


ONES = np.ones((4, 6))
KNOWN = ONES > 0
REFUSED = {
    "1-D observed": ({"observed": np.ones(8), "known": np.ones(8, bool)}, ValueError),
    "known of another shape": ({"known": np.ones((6, 4), bool)}, ValueError),
    "float known": ({"known": ONES}, TypeError),
    "nothing known": ({"known": ~KNOWN}, ValueError),
    "band zero": ({"band": 0.0}, ValueError),
    "band above Nyquist": ({"band": 1.5}, ValueError),
    "window of another shape": ({"band": np.ones((6, 4))}, ValueError),
    "window of zeros": ({"band": np.zeros((4, 6))}, ValueError),
    "negative iterations": ({"iterations": -1}, ValueError),
    "chunk zero": ({"chunk": 0}, ValueError),
    "NaN where known": ({"observed": np.where(KNOWN, np.nan, 0)}, ValueError),
    "infinity where known": ({"observed": np.full((4, 6), complex(0, -np.inf))}, ValueError),
    "unknown pad": ({"pad": "wrap"}, ValueError),
    "clip upside down": ({"clip": (1, 0)}, ValueError),
    "clip of complex data": ({"observed": ONES * 1j, "clip": (0, 1)}, ValueError),
}


@pytest.mark.parametrize("changes, error", REFUSED.values(), ids=REFUSED.keys())
def test_refused_before_any_library_call(recorder, changes, error):
    arguments = dict(observed=ONES, known=KNOWN, band=0.5, iterations=3)
    arguments.update(changes)
    with pytest.raises(error):
        vorn_gpu.recover(**arguments)
    assert recorder.calls == []


def _hole_cases():
    from skimage import data
    camera = data.camera().astype(float)
    sky = np.zeros(camera.shape, bool)
    sky[10:74, 10:106] = True  # 64 x 96 pixels of sky, about 204 grey
    field = TRUTH / TRUTH.std()
    patch = np.zeros(SHAPE, bool)
    patch[4:28, 12:36] = True
    return {"camera sky": (camera, sky, dict(iterations=150, clip=(0, 255)), 0.5),
            "band-limited field, tol=1e-2": (field, patch, dict(iterations=2000, tol=1e-2), 1.0)}


HOLES = _hole_cases()


@pytest.mark.parametrize("truth, hole, arguments, fraction", HOLES.values(), ids=HOLES.keys())
def test_a_wide_hole_is_filled_from_its_surroundings_and_never_called_converged(
        truth, hole, arguments, fraction):
    """The loop cannot see into a hole wider than the band resolves: the fill is no
    worse than the known samples' mean, and converged is not claimed."""
    with pytest.warns(UserWarning, match="says nothing about such a hole"):
        result = vorn_gpu.recover(truth, ~hole, BAND, **arguments)
    assert not result.converged
    error = np.sqrt(np.mean((result.image[hole] - truth[hole]) ** 2))
    mean_only = np.sqrt(np.mean((truth[~hole].mean() - truth[hole]) ** 2))
    assert error < fraction * mean_only


def test_scattered_hidden_samples_raise_no_hole_warning():
    known = known_pixels(SHAPE, 0.4, seed=20)
    assert _recover._wide_hole(known, _recover.resolved_gap(BAND)) is None
    known[8:24, 8:24] = False  # 16 x 16: wider than the 7 samples the band resolves
    assert _recover._wide_hole(known, _recover.resolved_gap(BAND)) is not None


@pytest.mark.parametrize("observed", [ONES, ONES * (1 - 2j)], ids=["real", "complex"])
def test_nothing_hidden_returns_at_once(recorder, observed):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = vorn_gpu.recover(observed, KNOWN, 0.5, tol=1e-9)
    assert recorder.calls == []
    assert (result.reason, result.converged) == ("nothing hidden", True)
    assert len(result.iterations) == len(result.misfit) == 0
    np.testing.assert_array_equal(result.image, observed)
    assert result.image.dtype == (np.float64 if np.isrealobj(observed) else np.complex128)


UNSHIFTED_DISK = vorn_gpu.band_window(SHAPE, BAND)
# (window, shifted, warning or None): a window in the other layout than the one named
LAYOUTS = {
    "fftshifted, not said": (SHIFTED_DISK, False, "pass shifted=True"),
    "fft2's layout, said shifted": (UNSHIFTED_DISK, True, "pass shifted=False"),
    "fftshifted, said so": (SHIFTED_DISK, True, None),
    "fft2's layout": (UNSHIFTED_DISK, False, None),
}


@pytest.mark.parametrize("window, shifted, warning", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_a_window_in_the_other_layout_warns(window, shifted, warning):
    known = known_pixels(SHAPE, 0.4, seed=14)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vorn_gpu.recover(TRUTH, known, window, iterations=1, shifted=shifted)
    messages = [str(w.message) for w in caught if w.category is UserWarning]
    assert (messages == []) if warning is None else (len(messages) == 1 and warning in messages[0])


def test_clip_returns_the_known_samples_exactly_as_observed():
    known = known_pixels(SHAPE, 0.5, seed=21)
    observed = (3 * TRUTH / np.abs(TRUTH).max()).astype(np.float32)  # known samples beyond clip
    result = vorn_gpu.recover(observed, known, BAND, iterations=10, clip=(-0.5, 0.5))
    assert np.abs(observed[known]).max() > 0.5
    np.testing.assert_array_equal(result.image[known], observed[known].astype(np.float64))
    assert np.abs(result.image[~known]).max() <= 0.5


def gaussian_local_means(values, known, sigma):
    """The starting fill from scipy's periodic Gaussian filter: each hidden sample takes
    the normalized convolution of the known ones at the finest of sigma, 4 sigma, 16 sigma,
    ... below four times the longer side where they weigh more than ENOUGH, else the mean
    of the known samples."""
    start = np.where(known, values, values[known].mean())
    todo = ~known
    for width in sigma * 4 ** np.arange(8):
        if width >= 4 * max(known.shape):
            break
        weight = ndimage.gaussian_filter(known * 1.0, width, mode="wrap", truncate=9)
        total = ndimage.gaussian_filter(np.where(known, values, 0), width, mode="wrap",
                                        truncate=9)
        enough = todo & (weight > _fill.ENOUGH)
        start[enough] = total[enough] / weight[enough]
        todo &= ~enough
    return start


def _fill_cases():
    scattered = known_pixels((40, 48), 0.3, seed=22)
    scattered[10:30, 14:34] = False  # filled at 4 sigma in its middle
    few = np.zeros((64, 64), bool)
    few[[5, 8, 40], [5, 20, 33]] = True  # weigh enough up to 4 sigma, then the mean
    return {"scattered, a wide hole": scattered, "three samples": few}


@pytest.mark.parametrize("known", _fill_cases().values(), ids=_fill_cases().keys())
def test_hidden_samples_start_from_gaussian_local_means(known):
    values = 5 + 2j + random_complex(known.shape, seed=23)  # a mean far from 0
    got = _fill.local_means(values, known, 3)
    want = gaussian_local_means(values, known, 3)
    assert np.abs(got - want).max() <= 1e-12 * np.abs(want).max()
    with pytest.raises(ValueError, match="no known sample"):
        _fill.local_means(values, np.zeros(known.shape, bool), 3)


@contextlib.contextmanager
def deadline(seconds):
    """Raises TimeoutError in the block once it has run this long."""
    def expired(*_):
        raise TimeoutError(f"still running after {seconds} s")
    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def test_a_band_of_zero_frequency_alone_fills_a_hole_with_the_known_mean():
    truth = random_complex((64, 64), seed=24).real
    known = np.ones(truth.shape, bool)
    known[20:36, 20:36] = False
    with deadline(60):
        result = vorn_gpu.recover(truth, known, 0.01)  # below the first frequency: 1/32
    np.testing.assert_allclose(result.image[~known], truth[known].mean(), rtol=1e-9)
