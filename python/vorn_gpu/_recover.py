"""Band-limited recovery of a 2-D array from some of its samples."""

import time
from typing import NamedTuple

import numpy as np

from . import _arrays, _sizes
from ._project import project

# Chunks are sized from the measured time of the one before, so that one library
# call stays far below the ~1-2 s after which a display driver's watchdog may
# reset the GPU.
FIRST_CHUNK = 5
SECONDS_PER_CALL = 0.25
MAX_CHUNK = 100


class Recovery(NamedTuple):
    image: np.ndarray  # the estimate: the known samples as observed, the others filled in
    iterations: np.ndarray  # iterations done when each misfit was recorded
    misfit: np.ndarray  # relative misfit of the band-limited estimate on the known samples


def band_window(shape, band):
    """Real (ny, nx) window in fft2's layout passing a disk of radius band * Nyquist."""
    fy = np.fft.fftfreq(shape[0])[:, None]
    fx = np.fft.fftfreq(shape[1])[None, :]
    return (fx**2 + fy**2 <= (0.5 * band) ** 2).astype(np.float64)


def _window(band, shape):
    if np.ndim(band) > 0:
        return _arrays.real_array(band, shape, "band")
    kind = np.asarray(band).dtype.kind
    if kind not in "biuf":
        raise TypeError(f"band must be a real fraction or a window array, got {band!r}")
    if not 0.0 < band <= 1.0:
        raise ValueError(f"band must be a fraction of the Nyquist frequency in (0, 1], got {band}")
    return band_window(shape, float(band))


def _next_chunk(chunk, last_count, last_seconds):
    """Iterations for the next call, given the size and duration of the last one."""
    if chunk is not None:
        return chunk
    if last_count == 0:
        return FIRST_CHUNK
    per_iteration = max(last_seconds, 1e-9) / last_count
    return int(min(MAX_CHUNK, max(1, SECONDS_PER_CALL / per_iteration)))


class _NoBar:
    def update(self, n):
        pass

    def set_postfix_str(self, text, refresh=True):
        pass

    def close(self):
        pass


def _progress_bar(enabled, total):
    if enabled:
        try:
            from tqdm import tqdm
        except ImportError:
            return _NoBar()
        return tqdm(total=total, unit="it", desc="recover")
    return _NoBar()


def recover(observed, known, band, iterations=200, tol=None, progress=False, callback=None,
            chunk=None):
    """Fills in the samples of a 2-D array where known is false, assuming it is band-limited.

    The loop (Gerchberg-Papoulis) alternates two projections: onto the band-limited
    arrays (spectrum multiplied by the window) and onto the arrays that agree with
    observed where known is true. When the window is a 0/1 pass band and the known
    samples determine the band-limited signal (no non-zero band-limited array vanishes
    on all of them), it converges to that signal; the convergence is linear, slower
    for bigger gaps, fewer known samples and narrower bands. For data that is not
    band-limited (a photograph) the misfit levels off at what lies outside the band.

    observed: real or complex (ny, nx) array; only its known samples are read.
    known: boolean or integer (ny, nx) mask, true (nonzero) where observed is known.
    band: a fraction in (0, 1] of the Nyquist frequency (a disk-shaped pass band),
      or a real (ny, nx) window in fft2's layout (zero frequency first).
    iterations: at most this many iterations; tol: stop once the misfit is <= tol.
    The iterations run in chunks, one library call each; after every chunk the
    relative misfit ||B(z) - observed|| / ||observed|| on the known samples, with
    B(z) the band-limited estimate, is recorded, callback(iterations_done, misfit)
    is called and the progress bar (tqdm, with progress=True) advances. chunk=None
    sizes the chunks from the time of the previous one: FIRST_CHUNK iterations
    first, then as many as fit SECONDS_PER_CALL (at most MAX_CHUNK), which keeps
    each call well under a GPU watchdog's limit; an integer fixes the size.

    Returns Recovery(image, iterations, misfit): image is real for real observed data.
    """
    observed = np.asarray(observed)
    if observed.ndim != 2:
        raise ValueError(f"observed must be 2-D with shape (ny, nx), got shape {observed.shape}")
    shape = observed.shape
    real = observed.dtype.kind in "biuf"
    values = _arrays.complex_array(observed, shape, "observed")
    mask = _arrays.mask_array(known, shape, "known")
    window = _window(band, shape)
    iterations = _arrays.c_int(iterations, "iterations")
    if iterations < 0:
        raise ValueError(f"iterations must be >= 0, got {iterations}")
    if chunk is not None and _arrays.c_int(chunk, "chunk") < 1:
        raise ValueError(f"chunk must be >= 1, got {chunk}")
    marked = mask.astype(bool)
    if not marked.any():
        raise ValueError("known marks no sample")
    _sizes.check_lengths((shape[1], shape[0]), "vg_fft_project")

    target = values[marked]
    scale = np.linalg.norm(target) or 1.0
    z = np.where(marked, values, 0)
    done, steps, misfits = 0, [], []
    count, seconds = 0, 0.0
    bar = _progress_bar(progress, iterations)
    try:
        while done < iterations:
            count = min(_next_chunk(chunk, count, seconds), iterations - done)
            start = time.perf_counter()
            # The last constraint step is left to the host so that the misfit of the
            # band-limited estimate can be measured first.
            project(z, window, z0=values, mask=mask, iters=count, real=real, keep_last=True,
                    out=z)
            seconds = time.perf_counter() - start
            done += count
            misfit = float(np.linalg.norm(z[marked] - target) / scale)
            z[marked] = target
            if real:
                z.imag = 0.0
            steps.append(done)
            misfits.append(misfit)
            bar.set_postfix_str(f"misfit {misfit:.2e}", refresh=False)
            bar.update(count)
            if callback is not None:
                callback(done, misfit)
            if tol is not None and misfit <= tol:
                break
    finally:
        bar.close()
    image = np.ascontiguousarray(z.real) if real else z
    return Recovery(image, np.array(steps, dtype=np.int64), np.array(misfits))
