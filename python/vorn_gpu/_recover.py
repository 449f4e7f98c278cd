"""Band-limited recovery of a 2-D array from some of its samples."""

import time
import warnings
from typing import NamedTuple

import numpy as np

from . import _arrays, _device, _fill, _sizes
from ._project import Loop

# Chunk sizes grow geometrically from FIRST_CHUNK while the fastest time per
# iteration seen says the next call stays within SECONDS_PER_CALL: each call then
# carries enough iterations to hide its transfers, yet stays well below the ~1-2 s
# after which a display driver's watchdog may reset the GPU.
FIRST_CHUNK = 5
GROWTH = 2
SECONDS_PER_CALL = 0.5
MAX_CHUNK = 1000
# The misfit is stalled when it fell by less than the fraction `stall` of its value
# over this many chunks.
STALL_CHUNKS = 3
PADS = ("reflect", "edge", "constant", None)
# A misfit within this many roundings of the precision the loop runs in is as small as
# its arithmetic makes it (measured: 2 to 3 roundings); below, it only wanders.
FLOOR_ROUNDINGS = 16
ROUNDING = {0: float(np.finfo(np.float64).eps), 1: float(np.finfo(np.float32).eps)}


class Recovery(NamedTuple):
    """What recover() returns.

    image: the estimate, the known samples as observed, the others filled in.
    iterations, misfit: the iterations done when each misfit was recorded, and that
    relative misfit of the band-limited estimate on the known samples.
    converged: the loop reached its goal: `tol` when one was given, otherwise a
    misfit that no longer falls ("stalled"), or either way a misfit at the floor of
    the precision's arithmetic ("precision floor"); never where a hidden region is
    wider than the band resolves (see recover); True when nothing is hidden.
    reason: why it stopped, one of "tol", "precision floor", "iterations", "stalled",
    "callback", "nothing hidden" (every sample known: no loop ran, iterations and
    misfit are empty).
    """

    image: np.ndarray
    iterations: np.ndarray
    misfit: np.ndarray
    converged: bool
    reason: str


def band_window(shape, band, shifted=False):
    """Real 0/1 window passing a disk of radius `band` times the Nyquist frequency.

    Parameters
    ----------
    shape : (ny, nx)
        Shape of the arrays it weights.
    band : float
        Radius as a fraction of the Nyquist frequency; 1 reaches Nyquist on each axis.
    shifted : bool, default False
        False: fft2's layout, zero frequency at [0, 0] (what `project` and
        `recover` take). True: zero frequency in the middle, as
        numpy.fft.fftshift arranges it.

    Returns
    -------
    ndarray of float64, shape `shape`

    Examples
    --------
    >>> import vorn_gpu
    >>> vorn_gpu.band_window((4, 4), 0.5)
    array([[1., 1., 0., 1.],
           [1., 0., 0., 0.],
           [0., 0., 0., 0.],
           [1., 0., 0., 0.]])
    >>> vorn_gpu.band_window((4, 4), 0.5, shifted=True)[2, 2]
    1.0
    """
    fy = np.fft.fftfreq(shape[0])[:, None]
    fx = np.fft.fftfreq(shape[1])[None, :]
    window = (fx**2 + fy**2 <= (0.5 * band) ** 2).astype(np.float64)
    return np.fft.fftshift(window) if shifted else window


def _looks_shifted(window):
    """No weight at zero frequency, and most of it in the middle half of each axis."""
    total = window.sum()
    if window[0, 0] != 0 or total <= 0:
        return False
    ny, nx = window.shape
    middle = window[ny // 4: ny - ny // 4, nx // 4: nx - nx // 4].sum()
    return middle > 0.5 * total


def _window(band, shape, shifted, name):
    if np.ndim(band) > 0:
        window = _arrays.real_array(band, shape, name)
        if not window.any():
            raise ValueError(f"{name} passes no frequency: every weight is 0")
        if shifted:
            if _looks_unshifted(window):
                warnings.warn("the window has weight at [0, 0] and most of it away from the "
                              "middle: if zero frequency is at [0, 0] (fft2's layout), pass "
                              "shifted=False or numpy.fft.fftshift(window)", UserWarning,
                              stacklevel=4)
            return np.ascontiguousarray(np.fft.ifftshift(window))
        if _looks_shifted(window):
            warnings.warn("the window has no weight at zero frequency and most of it in the "
                          "middle: if zero frequency is in the middle (fftshifted), pass "
                          "shifted=True or numpy.fft.ifftshift(window)", UserWarning,
                          stacklevel=4)
        return window
    kind = np.asarray(band).dtype.kind
    if kind not in "biuf":
        raise TypeError(f"band must be a real fraction or a window array, got {band!r}")
    if not 0.0 < band <= 1.0:
        raise ValueError(f"band must be a fraction of the Nyquist frequency in (0, 1], got {band}")
    return band_window(shape, float(band))


def _next_chunk(chunk, last_count, per_iteration):
    """Iterations for the next call, given the size of the last one and the shortest time
    per iteration seen (the device's own speed: a call slowed by a busy host says less)."""
    if chunk is not None:
        return chunk
    if last_count == 0:
        return FIRST_CHUNK
    fit = int(SECONDS_PER_CALL / max(per_iteration, 1e-9))
    return max(1, min(MAX_CHUNK, GROWTH * last_count, fit))


def _stalled(misfits, stall):
    if stall is None or len(misfits) <= STALL_CHUNKS:
        return False
    before, now = misfits[-1 - STALL_CHUNKS], misfits[-1]
    return before - now <= stall * before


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


def padded_shape(shape, pad):
    """The shape the loop runs at: each axis grown to next_fast_len, unless pad is None."""
    return shape if pad is None else tuple(_sizes.next_fast_len(n) for n in shape)


def _padded(values, mask, shape, pad):
    """values and mask grown at the end of each axis; for "constant" the new samples are
    known zeros, otherwise they copy their source sample and whether it is known."""
    widths = [(0, n - m) for n, m in zip(shape, values.shape)]
    if pad == "constant":
        return np.pad(values, widths), np.pad(mask, widths, constant_values=1)
    return np.pad(values, widths, mode=pad), np.pad(mask, widths, mode=pad)


def _checked_pad(pad):
    if not (pad is None or isinstance(pad, str) and pad in PADS):
        raise ValueError(f"pad must be one of {PADS}, got {pad!r}")
    return pad


def _checked_clip(clip, real):
    if clip is None:
        return None
    lo, hi = (float(v) for v in clip)
    if not lo <= hi:
        raise ValueError(f"clip must be (lo, hi) with lo <= hi, got {clip!r}")
    if not real:
        raise ValueError("clip needs real observed data")
    return lo, hi


def _looks_unshifted(window):
    """Weight at zero frequency of fft2's layout, and most of it away from the middle:
    a window that, taken as fftshifted, would be moved to the wrong place."""
    return _looks_shifted(np.fft.ifftshift(window))


def _band_radius(window):
    """Largest frequency with weight, as a fraction of the Nyquist frequency."""
    fy = np.fft.fftfreq(window.shape[0])[:, None]
    fx = np.fft.fftfreq(window.shape[1])[None, :]
    radius = np.hypot(fx, fy)[window != 0]
    return 2 * float(radius.max()) if radius.size else 0.0


def resolved_gap(band_radius):
    """The widest gap the band resolves, in samples: one period of its highest frequency."""
    return int(np.ceil(2 / band_radius)) if band_radius > 0 else 0


def _wide_hole(known, reach):
    """A hidden sample with no known one within `reach` samples along each axis, or None."""
    if reach <= 0:
        return None
    table = np.pad(np.cumsum(np.cumsum(known, 0, dtype=np.int64), 1), ((1, 0), (1, 0)))
    ny, nx = known.shape
    y0 = np.clip(np.arange(ny) - reach, 0, ny)[:, None]
    y1 = np.clip(np.arange(ny) + reach + 1, 0, ny)[:, None]
    x0 = np.clip(np.arange(nx) - reach, 0, nx)[None, :]
    x1 = np.clip(np.arange(nx) + reach + 1, 0, nx)[None, :]
    near = table[y1, x1] - table[y0, x1] - table[y1, x0] + table[y0, x0]
    found = np.argwhere(near == 0)
    return tuple(int(i) for i in found[0]) if found.size else None


class _Problem(NamedTuple):
    """recover()'s arguments, checked and grown to the shape the loop runs at."""
    shape: tuple  # the caller's
    real: bool
    values: np.ndarray  # complex128, padded
    marked: np.ndarray  # bool, padded
    window: np.ndarray
    clip: tuple
    iterations: int


def _checked(observed, known, band, iterations, chunk, pad, clip, shifted):
    """Every argument checked before the library is called; values and mask padded."""
    observed = np.asarray(observed)
    if observed.ndim != 2:
        raise ValueError(f"observed must be 2-D with shape (ny, nx), got shape {observed.shape}")
    shape = observed.shape
    real = observed.dtype.kind in "biuf"
    values = _arrays.complex_array(observed, shape, "observed")
    marked = _arrays.mask_array(known, shape, "known").astype(bool)
    pad = _checked_pad(pad)
    clip = _checked_clip(clip, real)
    iterations = _arrays.c_int(iterations, "iterations")
    if iterations < 0:
        raise ValueError(f"iterations must be >= 0, got {iterations}")
    if chunk is not None and _arrays.c_int(chunk, "chunk") < 1:
        raise ValueError(f"chunk must be >= 1, got {chunk}")
    if not marked.any():
        raise ValueError("known marks no sample")
    bad = ~np.isfinite(values) & marked
    if bad.any():
        y, x = np.argwhere(bad)[0]
        raise ValueError(f"observed has NaN or infinity at {np.count_nonzero(bad)} known "
                         f"samples (the first at [{y}, {x}])")
    size = padded_shape(shape, pad)
    window = _window(band, size, shifted,
                     "band" if size == shape else "band (a window of the padded shape)")
    _sizes.check_lengths((size[1], size[0]), "vg_fft_project")
    if size != shape:
        values, marked = _padded(values, marked, size, pad)
    return _Problem(shape, real, values, marked, window, clip, iterations)


class _Run(NamedTuple):
    z: np.ndarray  # the last estimate, padded, known samples reset
    steps: list
    misfits: list
    reason: str


def _loop(problem, tol, progress, callback, chunk, stall):
    """The chunks of iterations, each one library call, until a stop condition holds."""
    shape, real, values, marked = problem.shape, problem.real, problem.values, problem.marked
    # The misfit is measured on the caller's samples only, not on padded copies.
    inside = np.zeros(marked.shape, bool)
    inside[: shape[0], : shape[1]] = True
    measured = np.flatnonzero(marked & inside)
    target = values.ravel()[measured]
    scale = np.linalg.norm(target) or 1.0
    loop = Loop(marked.shape, problem.window, values, marked)
    reset = np.flatnonzero(marked)
    reset_values = values.ravel()[reset]
    # Hidden samples start from local means of the known ones: zero would pull a
    # hole's estimate towards 0 wherever the loop cannot reach it.
    z = _fill.local_means(values, marked, resolved_gap(_band_radius(problem.window)))
    if real:
        z.imag = 0.0
    flat = z.ravel()
    floor = FLOOR_ROUNDINGS * ROUNDING[_device.precision()]
    done, steps, misfits = 0, [], []
    count, per_iteration, reason = 0, float("inf"), "iterations"
    bar = _progress_bar(progress, problem.iterations)
    try:
        while done < problem.iterations:
            count = min(_next_chunk(chunk, count, per_iteration), problem.iterations - done)
            start = time.perf_counter()
            # The last constraint step is left to the host so that the misfit of the
            # band-limited estimate can be measured first.
            loop.run(z, count, real, keep_last=True)
            per_iteration = min(per_iteration, (time.perf_counter() - start) / count)
            done += count
            misfit = float(np.linalg.norm(flat[measured] - target) / scale)
            flat[reset] = reset_values
            if real:
                z.imag = 0.0
            steps.append(done)
            misfits.append(misfit)
            bar.set_postfix_str(f"misfit {misfit:.2e}", refresh=False)
            bar.update(count)
            if callback is not None and callback(done, misfit):
                reason = "callback"
                break
            if tol is not None and misfit <= tol:
                reason = "tol"
                break
            if misfit <= floor:
                reason = "precision floor"
                break
            if _stalled(misfits, stall):
                reason = "stalled"
                break
    finally:
        bar.close()
    return _Run(z, steps, misfits, reason)


def _verdict(problem, run, tol):
    """converged, with the warnings that qualify it: a tol not reached, and a hole the
    misfit on the known samples cannot see into."""
    converged = run.reason in ("tol" if tol is not None else "stalled", "precision floor")
    if tol is not None and not converged:
        last = f"{run.misfits[-1]:.3e}" if run.misfits else "not measured"
        warnings.warn(f"recover: misfit {last} after {run.steps[-1] if run.steps else 0} "
                      f"iterations has not reached tol={tol:g} (stopped: {run.reason})",
                      RuntimeWarning, stacklevel=3)
    reach = resolved_gap(_band_radius(problem.window))
    hole = _wide_hole(problem.marked[: problem.shape[0], : problem.shape[1]], reach)
    if hole is not None:
        warnings.warn(f"recover: no known sample within {reach} samples of {list(hole)}, "
                      f"wider than the band resolves: the misfit on the known samples says "
                      f"nothing about such a hole, so converged is not claimed (for holes in "
                      f"photographs, biharmonic inpainting such as "
                      f"skimage.restoration.inpaint_biharmonic fits better)",
                      UserWarning, stacklevel=3)
        converged = False
    return converged


def recover(observed, known, band, iterations=200, tol=None, progress=False, callback=None,
            chunk=None, pad="reflect", clip=None, shifted=False, stall=1e-3):
    """Fills in the samples of a 2-D array where `known` is false, assuming it is band-limited.

    The loop (Gerchberg-Papoulis) alternates two projections: onto the band-limited
    arrays (spectrum multiplied by the window) and onto the arrays that agree with
    `observed` where `known` is true. When the window is a 0/1 pass band and the
    known samples determine the band-limited signal, it converges to that signal,
    linearly: slower for bigger gaps, fewer known samples and narrower bands. For
    data that is not band-limited (a photograph) the misfit levels off at what lies
    outside the band.

    The iterations run in chunks, one library call each. After every chunk the
    relative misfit ||B(z) - observed|| / ||observed|| on the known samples (B(z)
    the band-limited estimate; 0 when every known sample is 0) is recorded,
    `callback` is called and the progress bar advances; the loop stops when the
    misfit is <= `tol`, when it is at the floor of the precision's arithmetic
    (FLOOR_ROUNDINGS roundings: 3.6e-15 in double, 1.9e-6 in single), when it stalls,
    when the callback returns True, or after `iterations`. Hidden samples start from local means of the known ones (see
    vorn_gpu._fill).

    The misfit sees only the known samples. Where some hidden sample has no known
    one within resolved_gap(band) = ceil(2 / band) samples along each axis (one
    period of the band's highest frequency; for a window, its largest frequency
    with weight), the loop cannot tell a right fill of that hole from a wrong one:
    converged is then False and a UserWarning says so. recover is for scattered
    samples of band-limited data; for holes in photographs, biharmonic inpainting
    (skimage.restoration.inpaint_biharmonic) fits better.

    Parameters
    ----------
    observed : array_like, shape (ny, nx)
        Real or complex data; only its known samples are read, and they must be finite.
    known : array_like of bool or int, shape (ny, nx)
        Nonzero where `observed` is known.
    band : float or array_like of real
        A fraction in (0, 1] of the Nyquist frequency (a disk-shaped pass band, see
        `band_window`), or a real window of the loop's shape (the padded shape, see
        `pad`) in fft2's layout, or fftshifted with `shifted=True`.
    iterations : int, default 200
        At most this many iterations.
    tol : float, optional
        Stop once the misfit is <= tol; a RuntimeWarning says so when it is not reached
        (a tol below the precision floor counts as reached at the floor).
    progress : bool, default False
        Show a tqdm progress bar (when tqdm is installed).
    callback : callable, optional
        callback(iterations_done, misfit) after every chunk; returning True stops.
    chunk : int, optional
        Iterations per library call. By default (None) FIRST_CHUNK first, then
        growing by GROWTH per call as long as the time per iteration measured so
        far says the next call stays within SECONDS_PER_CALL (at most MAX_CHUNK):
        few calls, so little time goes to moving the arrays, and each well under a
        GPU watchdog's limit. The sizes, and so where the misfit is measured and
        a "stalled" or `tol` stop, then follow the machine's speed: two runs may
        stop at different iterations. A fixed `chunk` makes a run reproducible.
    pad : {"reflect", "edge", "constant", None}, default "reflect"
        Lengths that are not 2^a 3^b 5^c 7^d are grown at the end of each axis to
        `next_fast_len` and the result is cropped back. "reflect" and "edge" fill
        the new samples as numpy.pad does, known where their source is known;
        "constant" makes them known zeros; None refuses such lengths.
    clip : (lo, hi), optional
        Clip the filled-in samples of a real result to this range.
    shifted : bool, default False
        A window array has zero frequency in the middle (numpy.fft.fftshift's layout).
    stall : float or None, default 1e-3
        Stop when the misfit fell by no more than this fraction of its value over
        the last STALL_CHUNKS chunks; None never stops for that.

    Returns
    -------
    Recovery
        (image, iterations, misfit, converged, reason); image is real for real data.

    Raises
    ------
    ValueError
        Wrong shapes, nothing known, NaN or infinity in a known sample, a band out
        of range or a window of zeros, a bad `pad`, `clip`, `iterations` or `chunk`.
    TypeError
        A complex window or a float mask.
    VornError
        Refused by the library: an unsupported length with pad=None (-60), device errors.

    Warns
    -----
    RuntimeWarning
        `tol` was given and not reached.
    UserWarning
        A window array that looks fftshifted was given without `shifted=True`, or
        one that looks unshifted with it; a hidden region wider than the band
        resolves (converged is then False).

    Examples
    --------
    >>> import numpy as np, vorn_gpu
    >>> rng = np.random.default_rng(0)
    >>> noise = rng.standard_normal((32, 48))
    >>> truth = vorn_gpu.ifft2(vorn_gpu.band_window((32, 48), 0.3) * vorn_gpu.fft2(noise)).real
    >>> known = rng.random(truth.shape) < 0.5
    >>> r = vorn_gpu.recover(truth, known, band=0.3, iterations=400, tol=1e-8)
    >>> r.converged, r.reason
    (True, 'tol')
    >>> bool(np.abs(r.image - truth).max() < 1e-6)
    True
    >>> vorn_gpu.recover(truth[:31, :47], known[:31, :47], 0.3).image.shape  # run at 32 x 48
    (31, 47)
    """
    problem = _checked(observed, known, band, iterations, chunk, pad, clip, shifted)
    shape, real = problem.shape, problem.real
    if problem.marked[: shape[0], : shape[1]].all():
        image = problem.values[: shape[0], : shape[1]]
        return Recovery(np.ascontiguousarray(image.real if real else image),
                        np.zeros(0, np.int64), np.zeros(0), True, "nothing hidden")
    run = _loop(problem, tol, progress, callback, chunk, stall)
    z = run.z[: shape[0], : shape[1]]
    image = np.ascontiguousarray(z.real) if real else np.ascontiguousarray(z)
    if problem.clip is not None:
        free = ~problem.marked[: shape[0], : shape[1]]
        image[free] = np.clip(image[free], *problem.clip)
    converged = _verdict(problem, run, tol)
    return Recovery(image, np.array(run.steps, dtype=np.int64), np.array(run.misfits),
                    converged, run.reason)
