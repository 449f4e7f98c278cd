#!/usr/bin/env python3
"""Accuracy of vorn_gpu's chirp-z path beside numpy's pocketfft: the figures of README's
"Any length: chirp-z".

    chirp_accuracy.py [--sweep] [--device N]

Round trips ifft2(fft2(x)) and fft2(ifft2(x)) in double precision on scipy's test data
(uniform in [0, 1) in both parts: a large mean), the worst element in units in the last
place, median over 5 seeds, for vorn_gpu and pocketfft: n x n for every prime n up to 128
that takes chirp-z, then mixed and long shapes. Then the relative L2 error of three long
non-smooth shapes against a long-double DFT, in both precisions; with --sweep, the worst
relative error against numpy.fft over every length 1..257 beside other-axis lengths 1, 2,
16, 11 and 31, forward and inverse (a few minutes on lavapipe).
"""
import argparse
import os

import numpy as np

PRIMES = [n for n in range(11, 129) if all(n % d for d in range(2, n))]
ROUND_TRIPS = [(n, n) for n in PRIMES] + [(13, 17), (46, 46), (51, 51), (92, 92), (509, 383),
                                          (4099, 3)]
LONG = [((509, 383), False), ((1021, 1), True), ((4093, 2), False)]
SWEEP_OTHERS = (1, 2, 16, 11, 31)


def ulp(got, want):
    """The largest error in units in the last place, as numpy.testing's nulp checks count it."""
    return float(np.max(np.abs(got - want) / np.spacing(np.maximum(np.abs(got), np.abs(want)))))


def round_trip_ulp(forward, inverse, shape):
    worst = []
    for seed in range(5):
        rng = np.random.RandomState(seed)
        x = rng.rand(*shape) + 1j * rng.rand(*shape)
        worst.append(max(ulp(inverse(forward(x)), x), ulp(forward(inverse(x)), x)))
    return float(np.median(worst))


def long_double_dft(a, inverse):
    """The 2-D DFT in long double, from tables of the roots of unity."""
    a = a.astype(np.clongdouble)
    for axis in (0, 1):
        a = np.moveaxis(a, axis, 0)
        n = a.shape[0]
        angle = 8 * np.arctan(np.longdouble(1)) / n * np.arange(n, dtype=np.longdouble)
        roots = np.cos(angle) + (1j if inverse else -1j) * np.sin(angle)
        k = np.arange(n)
        a = np.concatenate([roots[np.outer(rows, k) % n] @ a
                            for rows in np.array_split(k, -(-n // 256))])
        a = np.moveaxis(a / n if inverse else a, 0, axis)
    return a


def relative_error(got, want):
    return float(np.sqrt(np.sum(np.abs(got - want) ** 2) / np.sum(np.abs(want) ** 2)))


def sweep_worst(vorn_gpu):
    rng = np.random.default_rng(0)
    worst = (0.0, "")
    for n in range(1, 258):
        for other in SWEEP_OTHERS:
            for ours, numpys, shape in ((vorn_gpu.fft2, np.fft.fft2, (n, other)),
                                        (vorn_gpu.ifft2, np.fft.ifft2, (other, n))):
                a = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
                want = numpys(a)
                error = np.linalg.norm(ours(a) - want) / np.linalg.norm(want)
                worst = max(worst, (error, f"{ours.__name__} {shape[0]}x{shape[1]}"))
    return worst


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--sweep", action="store_true", help="also every length 1..257")
    p.add_argument("--device", type=int, help="VORN_VULKAN_DEVICE index")
    args = p.parse_args()
    if args.device is not None:
        os.environ["VORN_VULKAN_DEVICE"] = str(args.device)
    import vorn_gpu

    vorn_gpu.set_precision(0)
    print("round trips, 5-seed median of the worst ULP (FP64)")
    print(f"{'shape':>9} {'vorn':>7} {'pocketfft':>9} {'ratio':>6}")
    for shape in ROUND_TRIPS:
        ours = round_trip_ulp(vorn_gpu.fft2, vorn_gpu.ifft2, shape)
        theirs = round_trip_ulp(np.fft.fft2, np.fft.ifft2, shape)
        print(f"{shape[0]:>4}x{shape[1]:<4} {ours:7.1f} {theirs:9.1f} {ours / theirs:6.2f}")

    print("relative L2 error against a long-double DFT")
    print(f"{'shape':>9} {'direction':>9} {'FP64':>8} {'FP32':>8} {'pocketfft':>9}")
    for shape, inverse in LONG:
        rng = np.random.default_rng(shape[0])
        a = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
        want = long_double_dft(a, inverse)
        errors = []
        for precision in (0, 1):
            vorn_gpu.set_precision(precision)
            errors.append(relative_error((vorn_gpu.ifft2 if inverse else vorn_gpu.fft2)(a), want))
        pocketfft = relative_error((np.fft.ifft2 if inverse else np.fft.fft2)(a), want)
        print(f"{shape[0]:>4}x{shape[1]:<4} {'inverse' if inverse else 'forward':>9} "
              f"{errors[0]:8.2e} {errors[1]:8.2e} {pocketfft:9.2e}")

    if args.sweep:
        for precision, name in ((0, "FP64"), (1, "FP32")):
            vorn_gpu.set_precision(precision)
            error, case = sweep_worst(vorn_gpu)
            print(f"every length 1..257 against numpy.fft, {name}: at most {error:.2e} ({case})")
    vorn_gpu.set_precision(-1)


if __name__ == "__main__":
    main()
