"""The command line: python3 -m vorn_gpu {info,recover,bench}."""

import argparse
import sys

from . import _cli_bench, _cli_recover, _device, _library
from ._errors import CommandError, LibraryNotFoundError, VornError

PRECISION_NAMES = {0: "double (FP64)", 1: "single (FP32)"}


def info(args):
    lib = _library.library()
    print(f"library:   {lib._name}")
    description, memory_gb = _device.self_test()
    print(f"device:    {description}")
    print(f"precision: {PRECISION_NAMES[_device.precision()]}")
    print(f"memory:    {memory_gb:.2f} GB")
    print("self test: passed")


def parser():
    p = argparse.ArgumentParser(prog="python3 -m vorn_gpu",
                                description="2-D FFTs and band-limited recovery on a Vulkan device")
    commands = p.add_subparsers(dest="command", required=True, metavar="{info,recover,bench}")
    commands.add_parser("info", help="library path, device, precision, memory, self test") \
        .set_defaults(run=info)
    _cli_recover.add_parser(commands)
    _cli_bench.add_parser(commands)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except (CommandError, VornError, LibraryNotFoundError) as e:
        print(f"vorn_gpu {args.command}: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        name = f" {e.filename}" if e.filename else ""
        print(f"vorn_gpu {args.command}: cannot open{name}: {e.strerror or e}", file=sys.stderr)
        return 1
    return 0
