#!/usr/bin/env python3
"""vorn_gpu.recover beside the same loop in numpy: the figure of README's "When numpy is
faster".

    recover_loop.py [--size N] [--iterations N] [--repeat N] [--device N]

Times recover on an N x N band-limited field (band 0.3, a quarter of the samples known)
for a fixed number of iterations in one chunk, and the same iterations in numpy
(ifft2(window * fft2(z)), known samples reset, imaginary part dropped); prints the best
and the worst of the repeats of each.
"""
import argparse
import os
import time

import numpy as np

BAND = 0.3


def numpy_loop(observed, known, window, iterations):
    z = observed.astype(complex)
    for _ in range(iterations):
        z = np.fft.ifft2(window * np.fft.fft2(z))
        z[known] = observed[known]
        z = z.real.astype(complex)
    return z.real


def timed(function, repeat):
    seconds = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        seconds.append(time.perf_counter() - start)
    return min(seconds), max(seconds)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--size", type=int, default=256, help="side in samples (default 256)")
    p.add_argument("--iterations", type=int, default=100, help="(default 100)")
    p.add_argument("--repeat", type=int, default=3, help="runs of each (default 3)")
    p.add_argument("--device", type=int, help="VORN_VULKAN_DEVICE index")
    args = p.parse_args()
    if args.device is not None:
        os.environ["VORN_VULKAN_DEVICE"] = str(args.device)
    import vorn_gpu

    shape = (args.size, args.size)
    rng = np.random.default_rng(0)
    window = vorn_gpu.band_window(shape, BAND)
    truth = np.fft.ifft2(window * np.fft.fft2(rng.standard_normal(shape))).real
    known = rng.random(shape) < 0.25
    ours = timed(lambda: vorn_gpu.recover(truth, known, BAND, iterations=args.iterations,
                                          chunk=args.iterations, stall=None), args.repeat)
    theirs = timed(lambda: numpy_loop(truth, known, window, args.iterations), args.repeat)
    print(f"{vorn_gpu.self_test()[0]}; {args.size}x{args.size}, {args.iterations} iterations")
    print(f"recover {ours[0]:.2f}-{ours[1]:.2f} s, numpy {theirs[0]:.2f}-{theirs[1]:.2f} s")


if __name__ == "__main__":
    main()
