"""What the command-line commands share: argument types, the device option, paths
and optional packages, each failing with one line in one style."""

import argparse
import importlib
import math
import os

from . import _device, _devices
from ._errors import CommandError

# module: (what it is called, Debian package, pip extra)
OPTIONAL = {
    "PIL": ("Pillow", "python3-pil", "cli"),
    "matplotlib": ("matplotlib", "python3-matplotlib", "cli"),
}


class HelpFormatter(argparse.HelpFormatter):
    """Help that shows each option's default where it has one."""

    def _get_help_string(self, action):
        text = action.help or ""
        hidden = action.default is None or action.default is False
        if "(default" not in text and not hidden and action.default != argparse.SUPPRESS:
            text += " (default: %(default)s)"
        return text


def require(module, purpose):
    """The imported module, or a CommandError naming the package that brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        name, debian, extra = OPTIONAL[module.split(".")[0]]
        raise CommandError(f"{purpose} needs {name}: install the Debian package {debian} "
                           f"or pip install 'vorn_gpu[{extra}]'") from None


def integer_at_least(low):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"an integer is needed, got {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {value}")
        return value
    return parse


def number_in(low, high, low_open=False, high_open=False):
    """A float in the given interval; nan and infinities are refused."""
    left, right = "(" if low_open else "[", ")" if high_open else "]"

    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"a number is needed, got {text!r}") from None
        inside = (math.isfinite(value) and (value > low if low_open else value >= low)
                  and (value < high if high_open else value <= high))
        if not inside:
            raise argparse.ArgumentTypeError(f"must be in {left}{low:g}, {high:g}{right}, "
                                             f"got {text}")
        return value
    return parse


def add_device_option(parser):
    parser.add_argument("--device", metavar="N", type=integer_at_least(0),
                        help="Vulkan device index, as VORN_VULKAN_DEVICE takes it (default: the "
                             "environment's choice, else the best GPU)")


def select_device(args):
    """Sets VORN_VULKAN_DEVICE before the library creates its device."""
    if args.device is not None:
        os.environ["VORN_VULKAN_DEVICE"] = str(args.device)


def device_checked():
    """Creates the library's device now, so that a failure is reported as the device's own
    and not as that of the work asked for."""
    _device.precision()


def device():
    """(description, type, memory_gb) of the device the library runs on, after its self test."""
    description, memory_gb = _device.self_test()
    return description, _devices.type_of(description, _devices.devices()), memory_gb


def written_to(path):
    """The file a write to path writes: a symbolic link's target."""
    return os.path.realpath(path) if os.path.islink(path) else path


def writable_path(path, extensions, what, named=None):
    """Checks that path can be written as one of the extensions (lower case, with the dot);
    the message names those in named, or all of them. A symbolic link is checked as its
    target, which the write goes to."""
    if path.endswith(("/", os.sep)) or os.path.isdir(path):
        raise CommandError(f"{path}: is a folder: name the file to write")
    target = written_to(path)
    folder = os.path.dirname(target) or "."
    extension = os.path.splitext(path)[1].lower()
    if extension not in extensions:
        known = ", ".join(named or sorted(extensions))
        raise CommandError(f"{path}: not a known {what} extension ({known})")
    if not os.path.isdir(folder):
        raise CommandError(f"{path}: folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise CommandError(f"{path}: folder {folder} is not writable")
    if os.path.exists(target) and not os.access(target, os.W_OK):
        raise CommandError(f"{path}: is not a writable file")
    return extension
