"""The starting values of recover()'s hidden samples: local means of the known ones.

A hidden sample starts from the Gaussian-weighted mean of the known samples around
it (normalized convolution), at the finest of the widths sigma, 4 sigma, 16 sigma, ...
(at least one sample, below four times the longer side) where the known samples
around it weigh enough; where none does, from the mean of all known samples. Where
the loop cannot reach (the middle of a wide hole) the start is what stays, so a
local mean there is much nearer the truth than zero or the global mean; elsewhere
the loop forgets its start.
"""

import numpy as np

ENOUGH = 1e-3  # weight of known samples, relative to a neighbourhood that is all known


def _smoothed(a, sigma):
    """a convolved (circularly) with a Gaussian of width sigma samples, via numpy's FFT."""
    fy = np.fft.fftfreq(a.shape[0])[:, None]
    fx = np.fft.fftfreq(a.shape[1])[None, :]
    return np.fft.ifft2(np.fft.fft2(a) * np.exp(-2 * (np.pi * sigma) ** 2 * (fx**2 + fy**2)))


def local_means(values, known, sigma):
    """values where known, elsewhere the local mean of the known values (complex128)."""
    if not known.any():
        raise ValueError("no known sample to take local means of")
    start = np.where(known, values, values[known].mean())
    todo = ~known
    # sigma is 0 for a band that holds only zero frequency: it resolves no gap at all
    width = max(float(sigma), 1.0)
    while todo.any() and width < 4 * max(known.shape):
        weight = _smoothed(known.astype(np.float64), width).real
        enough = todo & (weight > ENOUGH)
        if enough.any():
            start[enough] = (_smoothed(np.where(known, values, 0), width)[enough]
                             / weight[enough])
            todo &= ~enough
        width *= 4
    return start
