import numpy as np
import pytest

import vorn_gpu
from conftest import random_complex

# Iterations amplify rounding, so the bounds are looser than a single transform's.
TOLERANCE = {0: 1e-10, 1: 1e-4}


def numpy_model(z, window, z0, mask, iters, real, keep_last):
    z = np.array(z, dtype=complex)
    for i in range(iters):
        z = np.fft.ifft2(window * np.fft.fft2(z))
        if keep_last and i == iters - 1:
            break
        if real:
            z = z.real.astype(complex)
        if mask is not None:
            z[mask] = z0[mask]
    return z


# (ny, nx), with mask, real, keep_last, iters
CASES = [
    ((10, 12), True, False, False, 5),
    ((9, 16), True, True, False, 4),
    ((8, 8), True, True, True, 3),
    ((12, 10), True, False, True, 3),
    ((20, 7), False, False, False, 2),
    ((20, 7), False, True, True, 2),
    ((1, 16), True, True, True, 3),
    ((6, 5), True, False, False, 0),
]


@pytest.mark.parametrize("shape, with_mask, real, keep_last, iters", CASES,
                         ids=[str(c) for c in CASES])
def test_matches_numpy_model(shape, with_mask, real, keep_last, iters, precision):
    rng = np.random.default_rng(shape[0] * 100 + shape[1])
    z = random_complex(shape, seed=1)
    window = rng.uniform(0.0, 1.0, shape)  # arbitrary weights: a lost 1/(nx*ny) shows
    z0 = random_complex(shape, seed=2) if with_mask else None
    mask = rng.uniform(size=shape) < 0.5 if with_mask else None

    got = vorn_gpu.project(z, window, z0=z0, mask=mask, iters=iters, real=real,
                           keep_last=keep_last)
    want = numpy_model(z, window, z0, mask, iters, real, keep_last)
    assert np.linalg.norm(got - want) <= TOLERANCE[precision] * np.linalg.norm(want)
    if with_mask and iters > 0 and not keep_last:
        # Known samples end exactly at z0, as stored in the working precision.
        exact = z0.astype(np.complex64 if precision == 1 else np.complex128)
        np.testing.assert_array_equal(got[mask], exact[mask])
