"""vorn-gpu bench: the binding's fft2 and rfft2 against numpy.fft's, on images and stacks."""

import argparse
import time

import numpy as np

from . import _cli_common, _device
from ._fft import fft2
from ._real import rfft2

PRECISIONS = {0: "FP64", 1: "FP32"}
# name: (the binding's transform, numpy's, whether it takes real input)
TRANSFORMS = {"fft2": (fft2, np.fft.fft2, False), "rfft2": (rfft2, np.fft.rfft2, True)}


def add_parser(commands):
    p = commands.add_parser("bench", help="fft2 and rfft2 against numpy.fft's at a few sizes",
                            description="Times vorn_gpu.fft2 and vorn_gpu.rfft2 (including the "
                                        "transfers) beside numpy.fft.fft2 and numpy.fft.rfft2 "
                                        "on random complex and real arrays of N x N or NYxNX "
                                        "(509x383 takes the chirp-z path), and fft2 on stacks "
                                        "of COUNT images of NYxNX (one library call each): the "
                                        "first call of each shape, then the best of REPEAT "
                                        "runs, in both precisions.")
    p.add_argument("--sizes", type=_shape, nargs="+", metavar="N|NYxNX",
                   default=[(256, 256), (512, 512), (1024, 1024), (509, 383)],
                   help="image shapes, N for N x N (default: 256 512 1024 509x383)")
    p.add_argument("--stacks", type=_stack, nargs="*", metavar="COUNTxNYxNX",
                   default=[(200, 64, 64), (64, 256, 256)],
                   help="stack shapes; none without a value (default: 200x64x64 64x256x256)")
    p.add_argument("--repeat", type=_cli_common.integer_at_least(1), default=5,
                   help="runs per size and precision; the best counts")
    _cli_common.add_device_option(p)
    p.set_defaults(run=run)


def _sides(text):
    """The integers of text split at its x's, each at least 1; ValueError if not integers."""
    sides = tuple(int(side) for side in text.split("x"))
    if min(sides) < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {text}")
    return sides


def _shape(text):
    """(ny, nx) of N for N x N, or of NYxNX."""
    try:
        sides = _sides(text)
    except ValueError:
        sides = ()
    if len(sides) not in (1, 2):
        raise argparse.ArgumentTypeError(f"a size is N or NYxNX, got {text!r}")
    return sides if len(sides) == 2 else sides * 2


def _stack(text):
    """(count, ny, nx) of COUNTxNYxNX."""
    try:
        sides = _sides(text)
    except ValueError:
        sides = ()
    if len(sides) != 3:
        raise argparse.ArgumentTypeError(f"a stack is COUNTxNYxNX, got {text!r}")
    return sides


def _best_seconds(function, a, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function(a)
        best = min(best, time.perf_counter() - start)
    return best


def timings(shape, repeat, name="fft2"):
    """(first call s, best steady call s, numpy's best s, relative error) of the transform
    named (fft2 or rfft2) on a random array of shape (a stack when 3-D), in the precision
    set; the first call of a shape in a process builds its pipelines."""
    ours, numpys, real = TRANSFORMS[name]
    rng = np.random.default_rng(0)
    a = rng.standard_normal(shape)
    if not real:
        a = a + 1j * rng.standard_normal(shape)
    want = numpys(a)
    start = time.perf_counter()
    got = ours(a)
    first = time.perf_counter() - start
    error = np.linalg.norm(got - want) / np.linalg.norm(want)
    return first, _best_seconds(ours, a, repeat), _best_seconds(numpys, a, repeat), error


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
    print(f"{'transform':>9}  {'size':>11}  {'precision':>9}  {'first ms':>9}  "
          f"{'vorn_gpu ms':>11}  {'numpy ms':>9}  {'speed-up':>8}  {'rel. error':>10}")
    rows = [(name, shape) for shape in args.sizes for name in TRANSFORMS]
    rows += [("fft2", shape) for shape in args.stacks]
    try:
        for name, shape in rows:
            size = "x".join(map(str, shape))
            for p, precision in PRECISIONS.items():
                _device.set_precision(p)
                first, ours, numpy_s, error = timings(shape, args.repeat, name)
                print(f"{name:>9}  {size:>11}  {precision:>9}  {first * 1e3:9.1f}  "
                      f"{ours * 1e3:11.2f}  {numpy_s * 1e3:9.2f}  {numpy_s / ours:8.2f}  "
                      f"{error:10.1e}")
    finally:
        _device.set_precision(-1)
    if kind == "CPU":
        print("numpy is faster on a CPU implementation (speed-up below 1); first ms is the "
              "first call of a shape in a process, which builds its pipelines; on a GPU see "
              "README, Pass paths, for what to expect")
