"""python3 -m vorn_gpu recover: fill in the missing pixels of a greyscale picture."""

import sys

import numpy as np

from ._errors import CommandError, VornError
from ._recover import recover


def add_parser(commands):
    p = commands.add_parser(
        "recover", help="recover the unknown pixels of a band-limited picture",
        description="Recovers the unknown pixels of a picture (read as greyscale) assuming its "
                    "spectrum lies in a disk of radius BAND times the Nyquist frequency.")
    p.add_argument("input", metavar="IN", help="picture to recover (any format Pillow reads)")
    p.add_argument("-o", "--output", metavar="OUT", required=True, help="recovered picture")
    known = p.add_mutually_exclusive_group(required=True)
    known.add_argument("--known", metavar="MASK", help="picture of IN's size, nonzero where known")
    known.add_argument("--missing", metavar="FRACTION", type=float,
                       help="hide this fraction of IN's pixels at random")
    p.add_argument("--seed", type=int, default=0, help="random seed for --missing (default 0)")
    p.add_argument("--band", metavar="FRACTION", type=float, required=True,
                   help="pass band radius as a fraction of the Nyquist frequency, in (0, 1]")
    p.add_argument("--iterations", type=int, default=200, help="at most this many (default 200)")
    p.add_argument("--tol", type=float, help="stop once the misfit on the known pixels is below")
    p.add_argument("--plot", metavar="CURVE", help="write the convergence curve (matplotlib)")
    p.set_defaults(run=run)


def _read_grey(path):
    from PIL import Image
    with Image.open(path) as picture:
        return np.asarray(picture.convert("F"), dtype=np.float64)


def _known_pixels(args, shape):
    if args.known is not None:
        mask = _read_grey(args.known) != 0
        if mask.shape != shape:
            raise CommandError(f"{args.known} is {mask.shape[1]}x{mask.shape[0]} pixels, "
                               f"{args.input} is {shape[1]}x{shape[0]}")
        return mask
    if not 0.0 <= args.missing < 1.0:
        raise CommandError(f"--missing must be in [0, 1), got {args.missing}")
    hidden = np.random.default_rng(args.seed).permutation(shape[0] * shape[1])
    mask = np.ones(shape[0] * shape[1], bool)
    mask[hidden[: round(args.missing * mask.size)]] = False
    return mask.reshape(shape)


def _plot(path, result):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(6, 4))
    ax.semilogy(result.iterations, result.misfit, marker=".")
    ax.set(xlabel="iteration", ylabel="relative misfit on the known pixels")
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def run(args):
    from PIL import Image
    image = _read_grey(args.input)
    known = _known_pixels(args, image.shape)
    try:
        result = recover(image, known, args.band, iterations=args.iterations, tol=args.tol,
                         progress=sys.stderr.isatty())
    except (ValueError, VornError) as e:
        raise CommandError(f"cannot recover {args.input} ({image.shape[1]}x{image.shape[0]} "
                           f"pixels): {e}") from e
    recovered = np.clip(np.rint(result.image), 0, 255).astype(np.uint8)
    Image.fromarray(recovered, "L").save(args.output)
    print(f"{known.size - np.count_nonzero(known)} of {known.size} pixels recovered; wrote "
          f"{args.output}")
    if len(result.misfit):
        print(f"misfit on the known pixels {result.misfit[-1]:.3e} after "
              f"{result.iterations[-1]} iterations")
    if args.plot:
        _plot(args.plot, result)
        print(f"wrote {args.plot}")
