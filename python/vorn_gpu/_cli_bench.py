"""vorn-gpu bench: the binding's fft2 against numpy.fft.fft2."""

import time

import numpy as np

from . import _cli_common, _device
from ._fft import fft2

PRECISIONS = {0: "FP64", 1: "FP32"}


def add_parser(commands):
    p = commands.add_parser("bench", help="fft2 against numpy.fft.fft2 at a few sizes",
                            description="Times vorn_gpu.fft2 (including the transfers) and "
                                        "numpy.fft.fft2 on complex arrays of N x N or NYxNX "
                                        "(509x383 takes the chirp-z path), best of REPEAT "
                                        "runs, in both precisions.")
    p.add_argument("--sizes", type=_shape, nargs="+", metavar="N|NYxNX",
                   default=[(256, 256), (512, 512), (1024, 1024), (509, 383)],
                   help="array shapes, N for N x N (default: 256 512 1024 509x383)")
    p.add_argument("--repeat", type=_cli_common.integer_at_least(1), default=5,
                   help="runs per size and precision; the best counts")
    _cli_common.add_device_option(p)
    p.set_defaults(run=run)


def _shape(text):
    ny, _, nx = text.partition("x")
    side = _cli_common.integer_at_least(1)
    return side(ny), side(nx or ny)


def _best_seconds(function, a, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function(a)
        best = min(best, time.perf_counter() - start)
    return best


def run(args):
    _cli_common.select_device(args)
    description, kind, _ = _cli_common.device()
    print(f"device: {description}, {kind}")
    print(f"{'size':>11}  {'precision':>9}  {'vorn_gpu ms':>11}  {'numpy ms':>9}  "
          f"{'speed-up':>8}  {'rel. error':>10}")
    rng = np.random.default_rng(0)
    try:
        for ny, nx in args.sizes:
            a = rng.standard_normal((ny, nx)) + 1j * rng.standard_normal((ny, nx))
            want = np.fft.fft2(a)
            numpy_s = _best_seconds(np.fft.fft2, a, args.repeat)
            for p, name in PRECISIONS.items():
                _device.set_precision(p)
                error = np.linalg.norm(fft2(a) - want) / np.linalg.norm(want)  # also warms up
                ours = _best_seconds(fft2, a, args.repeat)
                print(f"{f'{ny}x{nx}':>11}  {name:>9}  {ours * 1e3:11.2f}  {numpy_s * 1e3:9.2f}  "
                      f"{numpy_s / ours:8.2f}  {error:10.1e}")
    finally:
        _device.set_precision(-1)
