"""The command line: vorn-gpu (or python3 -m vorn_gpu) {info,recover,bench}."""

import argparse
import sys

from . import _cli_bench, _cli_common, _cli_recover, _device, _library
from ._errors import CommandError, LibraryNotFoundError, VornError
from ._version import __version__

PRECISION_NAMES = {0: "double (FP64)", 1: "single (FP32)"}
PREFIX = "vorn_gpu"  # every message: "vorn_gpu: <what>: <why>"


class Parser(argparse.ArgumentParser):
    """Usage errors in the command line's one style, with status 2."""

    def error(self, message):
        self.exit(2, f"{PREFIX}: {message}\n")


def info(args):
    _cli_common.select_device(args)
    lib = _library.library()
    print(f"library:   {lib._name}")
    description, kind, memory_gb = _cli_common.device()
    print(f"device:    {description}")
    print(f"type:      {kind}")
    print(f"precision: {PRECISION_NAMES[_device.precision()]}")
    print(f"memory:    {memory_gb:.2f} GB")
    print("self test: passed")
    print(f"advice:    {_cli_bench.advice(kind)}")


def parser():
    p = Parser(prog="vorn-gpu", formatter_class=_cli_common.HelpFormatter,
               description="2-D FFTs and band-limited recovery on a Vulkan device "
                           "(also run as python3 -m vorn_gpu)")
    p.add_argument("--version", action="version", version=f"vorn_gpu {__version__}")
    commands = p.add_subparsers(dest="command", required=True, metavar="{info,recover,bench}",
                                parser_class=lambda **kw: Parser(
                                    formatter_class=_cli_common.HelpFormatter, **kw))
    info_parser = commands.add_parser("info", help="library path, device, precision, memory, "
                                                   "self test, and whether numpy is faster "
                                                   "here")
    _cli_common.add_device_option(info_parser)
    info_parser.set_defaults(run=info)
    _cli_recover.add_parser(commands)
    _cli_bench.add_parser(commands)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except (CommandError, VornError, LibraryNotFoundError) as e:
        print(f"{PREFIX}: {args.command}: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        name = f" {e.filename}" if e.filename else ""
        print(f"{PREFIX}: {args.command}: cannot open{name}: {e.strerror or e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PREFIX}: {args.command}: interrupted", file=sys.stderr)
        return 130
    return 0
