import numpy as np
import pytest

import vorn_gpu
from conftest import band_limited, numpy_loop
from vorn_gpu import _recover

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
    observed = np.where(known, truth, 12.5)  # unknown samples must not be read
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


@pytest.mark.parametrize("chunk, last_count, last_seconds, expected", [
    (7, 3, 9.0, 7),  # fixed by the caller
    (None, 0, 0.0, _recover.FIRST_CHUNK),
    (None, 10, 1.0, 2),  # 0.1 s each: two fit a quarter of a second
    (None, 10, 100.0, 1),
    (None, 5, 1e-6, _recover.MAX_CHUNK),
])
def test_chunks_fit_a_quarter_second(chunk, last_count, last_seconds, expected):
    assert _recover.SECONDS_PER_CALL == 0.25
    assert _recover._next_chunk(chunk, last_count, last_seconds) == expected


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
    "negative iterations": ({"iterations": -1}, ValueError),
    "chunk zero": ({"chunk": 0}, ValueError),
}


@pytest.mark.parametrize("changes, error", REFUSED.values(), ids=REFUSED.keys())
def test_refused_before_any_library_call(recorder, changes, error):
    arguments = dict(observed=ONES, known=KNOWN, band=0.5, iterations=3)
    arguments.update(changes)
    with pytest.raises(error):
        vorn_gpu.recover(**arguments)
    assert recorder.calls == []
