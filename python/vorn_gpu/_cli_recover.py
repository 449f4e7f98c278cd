"""vorn-gpu recover: fill in the missing pixels of a picture, channel by channel."""

import sys
import time
import warnings

import numpy as np

from . import _cli_common, _pictures
from ._errors import CommandError, VornError
from ._recover import PADS, padded_shape, recover

PLOT_EXTENSIONS = {".png", ".pdf", ".svg", ".jpg", ".jpeg"}


def add_parser(commands):
    p = commands.add_parser(
        "recover", help="recover the unknown pixels of a band-limited picture",
        description="Recovers the unknown pixels of a picture, each channel on its own, "
                    "assuming its spectrum lies in a disk of radius BAND times the Nyquist "
                    "frequency. 8-, 16- and 32-bit and float grey, grey with alpha, RGB and "
                    "RGBA pictures are written back in their mode and depth, clipped to the "
                    "depth's range; each frame of a stack is recovered on its own; resolution, "
                    "text tags, EXIF, the ICC profile, PNG text and a lossless TIFF "
                    "compression are kept. What the output would lose is refused unless "
                    "--lossy says so.")
    p.add_argument("input", metavar="IN", help="picture or stack to recover (PNG, TIFF, ...)")
    p.add_argument("-o", "--output", metavar="OUT", required=True,
                   help="recovered picture, in IN's mode; a .npy file holds raw values")
    known = p.add_mutually_exclusive_group(required=True)
    known.add_argument("--known", metavar="MASK", help="picture of IN's size, nonzero where "
                                                       "known: one frame for all, or one per frame")
    known.add_argument("--missing", metavar="FRACTION",
                       type=_cli_common.number_in(0, 1, high_open=True),
                       help="hide this fraction of IN's pixels at random, in [0, 1)")
    p.add_argument("--seed", type=int, default=0, help="random seed for --missing")
    p.add_argument("--nan-missing", action="store_true",
                   help="count NaN pixels (of a float picture) as missing too")
    p.add_argument("--band", metavar="FRACTION", required=True,
                   type=_cli_common.number_in(0, 1, low_open=True),
                   help="pass band radius as a fraction of the Nyquist frequency, in (0, 1]")
    p.add_argument("--iterations", metavar="N", type=_cli_common.integer_at_least(1),
                   default=200, help="at most this many iterations")
    p.add_argument("--tol", metavar="MISFIT",
                   type=_cli_common.number_in(0, float("inf"), high_open=True),
                   help="stop once the misfit on the known pixels is at most this (default: "
                        "run until the iterations are done or the misfit stalls)")
    p.add_argument("--chunk", metavar="N", type=_cli_common.integer_at_least(1), default=20,
                   help="iterations per device call; fixed, so that the same command gives "
                        "the same pixels on any machine")
    p.add_argument("--pad", choices=[str(m).lower() for m in PADS], default="reflect",
                   help="how sides that are not 2^a 3^b 5^c 7^d long are grown for the "
                        "transforms (the result is cropped back); none refuses them")
    p.add_argument("--grey", action="store_true",
                   help="turn a colour or palette picture grey first, in floating point "
                        "(alpha is kept)")
    p.add_argument("--lossy", action="store_true",
                   help="accept what OUT's format loses: a lossy compression (JPEG), frames, "
                        "resolution, text, EXIF or an ICC profile it has no place for")
    p.add_argument("--no-clip", action="store_true",
                   help="keep values outside the picture's range (needs a .npy OUT)")
    p.add_argument("--plot", metavar="CURVE", help="write the convergence curve (matplotlib)")
    _cli_common.add_device_option(p)
    p.set_defaults(run=run)


def _check_outputs(args):
    _cli_common.writable_path(args.output, _pictures.extensions(), "picture",
                              (".png", ".tif", ".tiff", ".bmp", ".jpg", ".npy", "..."))
    if args.no_clip and not args.output.lower().endswith(_pictures.NPY):
        raise CommandError(f"{args.output}: --no-clip keeps values a picture cannot hold: "
                           f"write a .npy file")
    if args.plot:
        _cli_common.require("matplotlib", "--plot")
        _cli_common.writable_path(args.plot, PLOT_EXTENSIONS, "plot")


def _known_pixels(args, picture):
    """(1 or frames, ny, nx), True where known: the mask or the random choice, less the NaN
    pixels with --nan-missing; a picture's known pixels must be finite."""
    frames, shape = len(picture.values), picture.values.shape[1:3]
    if args.known is not None:
        mask = _pictures.read_mask(args.known)
        if mask.shape[1:] != shape:
            raise CommandError(f"{args.known} is {mask.shape[2]}x{mask.shape[1]} pixels, "
                               f"{args.input} is {shape[1]}x{shape[0]}")
        if len(mask) not in (1, frames):
            raise CommandError(f"{args.known} has {len(mask)} frames, {args.input} {frames}: "
                               f"give one mask for all frames or one per frame")
    else:
        hidden = np.random.default_rng(args.seed).permutation(shape[0] * shape[1])
        mask = np.ones(shape[0] * shape[1], bool)
        mask[hidden[: round(args.missing * mask.size)]] = False
        mask = mask.reshape((1,) + shape)
    nan = np.isnan(picture.values).any(-1)
    if args.nan_missing:
        mask = mask & ~nan
    _check_finite(args.input, picture.values, mask, nan)
    return mask


def _check_finite(name, values, known, nan):
    """Refuses NaN or infinite known pixels, naming the first (x, y, frame) and the option
    that helps."""
    bad = np.broadcast_to(known, nan.shape) & ~np.isfinite(values).all(-1)
    if not bad.any():
        return
    frame, y, x = np.argwhere(bad)[0]
    count = np.count_nonzero(bad)
    where = (f"{count} known pixel{'s' * (count > 1)} (the first at x={x}, y={y}"
             f"{f' in frame {frame + 1}' if len(bad) > 1 else ''})")
    if (bad & nan).any():
        raise CommandError(f"{name}: NaN or infinity in {where}: pass --nan-missing to recover "
                           f"the NaN ones as missing")
    raise CommandError(f"{name}: infinity in {where}: a known pixel must be finite")


def _plot(path, results):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(6, 4))
    for name, result in results.items():
        ax.semilogy(result.iterations, result.misfit, marker=".", label=name)
    ax.set(xlabel="iteration", ylabel="relative misfit on the known pixels")
    if len(results) > 1:
        ax.legend()
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def _verdict(name, result):
    name = f"{name}: " if name else ""
    done = result.iterations[-1] if len(result.iterations) else 0
    misfit = f"{result.misfit[-1]:.3e}" if len(result.misfit) else "not measured"
    state = "converged" if result.converged else "not converged"
    return f"{name}misfit on the known pixels {misfit} after {done} iterations " \
           f"(stopped: {result.reason}; {state})"


def _names(frames, channels):
    """{(frame, channel index): the name its verdict goes by}, frame by frame."""
    return {(f, c): ", ".join(([f"frame {f + 1}"] if frames > 1 else [])
                              + ([channel] if channel != "grey" else []))
            for f in range(frames) for c, channel in enumerate(channels)}


def run(args):
    _check_outputs(args)
    picture = _pictures.read(args.input, args.grey)
    _pictures.check_writable(args.output, picture, args.input, args.lossy)
    frames, shape = len(picture.values), picture.values.shape[1:3]
    known = _known_pixels(args, picture)
    _cli_common.select_device(args)
    _cli_common.device_checked()  # a device error is not the picture's
    pad = None if args.pad == "none" else args.pad
    size = padded_shape(shape, pad)
    if size != shape:
        print(f"padding {shape[1]}x{shape[0]} to {size[1]}x{size[0]} pixels ({pad}) for the "
              f"transforms; the result is cropped back")
    clip = None if args.no_clip else picture.clip
    start = time.perf_counter()
    results = {}
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # the verdict line says it
            for (frame, index), name in _names(frames, picture.channels).items():
                results[name] = recover(picture.values[frame, ..., index],
                                        known[min(frame, len(known) - 1)], args.band,
                                        iterations=args.iterations, tol=args.tol, pad=pad,
                                        clip=clip, chunk=args.chunk,
                                        progress=sys.stderr.isatty())
    except (ValueError, VornError) as e:
        raise CommandError(f"cannot recover {args.input} ({shape[1]}x{shape[0]} pixels): {e}") \
            from e
    seconds = time.perf_counter() - start
    values = np.stack([r.image for r in results.values()])  # frame by frame, channel by channel
    values = values.reshape((frames, -1) + shape).transpose(0, 2, 3, 1)
    _pictures.write(args.output, values, picture)
    known = np.broadcast_to(known, (frames,) + shape)
    print(f"{known.size - np.count_nonzero(known)} of {known.size} pixels recovered in "
          f"{seconds:.1f} s; wrote {args.output}")
    for name, result in results.items():
        print(_verdict(name, result))
    if args.plot:
        _plot(args.plot, results)
        print(f"wrote {args.plot}")
