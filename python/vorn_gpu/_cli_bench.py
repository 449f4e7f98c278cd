"""vorn-gpu bench: the binding's fft2 against numpy.fft.fft2."""

import argparse
import time

import numpy as np

from . import _cli_common, _device
from ._fft import fft2

PRECISIONS = {0: "FP64", 1: "FP32"}


def add_parser(commands):
    p = commands.add_parser("bench", help="fft2 against numpy.fft.fft2 at a few sizes",
                            description="Times vorn_gpu.fft2 (including the transfers) and "
                                        "numpy.fft.fft2 on complex arrays of N x N or NYxNX "
                                        "(509x383 takes the chirp-z path): the first call of "
                                        "each shape, then the best of REPEAT runs, in both "
                                        "precisions.")
    p.add_argument("--sizes", type=_shape, nargs="+", metavar="N|NYxNX",
                   default=[(256, 256), (512, 512), (1024, 1024), (509, 383)],
                   help="array shapes, N for N x N (default: 256 512 1024 509x383)")
    p.add_argument("--repeat", type=_cli_common.integer_at_least(1), default=5,
                   help="runs per size and precision; the best counts")
    _cli_common.add_device_option(p)
    p.set_defaults(run=run)


def _shape(text):
    """(ny, nx) of N for N x N, or of NYxNX."""
    ny, cross, nx = text.partition("x")
    try:
        shape = int(ny), int(nx if cross else ny)
    except ValueError:
        raise argparse.ArgumentTypeError(f"a size is N or NYxNX, got {text!r}") from None
    if min(shape) < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {text}")
    return shape


def _best_seconds(function, a, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function(a)
        best = min(best, time.perf_counter() - start)
    return best


def timings(shape, repeat):
    """(first call s, best steady call s, numpy's best s, relative error) of fft2 on a random
    complex array of shape, in the precision set; the first call of a shape in a process
    builds its pipelines."""
    rng = np.random.default_rng(0)
    a = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    want = np.fft.fft2(a)
    start = time.perf_counter()
    got = fft2(a)
    first = time.perf_counter() - start
    error = np.linalg.norm(got - want) / np.linalg.norm(want)
    return first, _best_seconds(fft2, a, repeat), _best_seconds(np.fft.fft2, a, repeat), error


def advice(kind, shape=(256, 256), repeat=3):
    """One line on whether numpy is the better choice here, with figures measured now."""
    first, ours, theirs, _ = timings(shape, repeat)
    figures = (f"fft2 {shape[0]}x{shape[1]} {ours * 1e3:.1f} ms a call (the first of a shape "
               f"{first * 1e3:.0f} ms), numpy.fft.fft2 {theirs * 1e3:.1f} ms")
    if kind == "CPU":
        return (f"numpy is faster on a CPU implementation: {figures}; on a GPU see README, "
                f"Pass paths, for what to expect")
    return f"{figures} ({theirs / ours:.1f}x)"


def run(args):
    _cli_common.select_device(args)
    description, kind, _ = _cli_common.device()
    print(f"device: {description}, {kind}")
    print(f"{'size':>11}  {'precision':>9}  {'first ms':>9}  {'vorn_gpu ms':>11}  "
          f"{'numpy ms':>9}  {'speed-up':>8}  {'rel. error':>10}")
    try:
        for ny, nx in args.sizes:
            for p, name in PRECISIONS.items():
                _device.set_precision(p)
                first, ours, numpy_s, error = timings((ny, nx), args.repeat)
                print(f"{f'{ny}x{nx}':>11}  {name:>9}  {first * 1e3:9.1f}  {ours * 1e3:11.2f}  "
                      f"{numpy_s * 1e3:9.2f}  {numpy_s / ours:8.2f}  {error:10.1e}")
    finally:
        _device.set_precision(-1)
    if kind == "CPU":
        print("numpy is faster on a CPU implementation (speed-up below 1); first ms is the "
              "first call of a shape in a process, which builds its pipelines; on a GPU see "
              "README, Pass paths, for what to expect")
