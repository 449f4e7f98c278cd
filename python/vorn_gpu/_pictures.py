"""Pictures read and written without a quiet loss: 8- and 16-bit grey, grey with
alpha, RGB and RGBA keep their mode and depth; anything else is refused unless
turned grey on request. A .npy file holds raw values of any range."""

import contextlib
import io
import os
import tempfile
from typing import NamedTuple

import numpy as np

from ._cli_common import require
from ._errors import CommandError

NPY = ".npy"
# mode read: (mode written, channel names, largest value)
MODES = {
    "L": ("L", ("grey",), 255),
    "LA": ("LA", ("grey", "alpha"), 255),
    "RGB": ("RGB", ("R", "G", "B"), 255),
    "RGBA": ("RGBA", ("R", "G", "B", "A"), 255),
    "I;16": ("I;16", ("grey",), 65535),
    "I;16B": ("I;16", ("grey",), 65535),
    "I;16L": ("I;16", ("grey",), 65535),
}
SIXTEEN_BIT_COLOUR = ("RGB;16B", "RGBA;16B")  # PNG layouts Pillow reduces to 8 bits


class Picture(NamedTuple):
    values: np.ndarray  # float64 (ny, nx, channels)
    mode: str  # the mode it is written back in
    channels: tuple
    maximum: int


def _image():
    return require("PIL.Image", "reading and writing pictures")


def extensions():
    """The extensions a result can be written to, lower case with the dot."""
    return set(_image().registered_extensions()) | {NPY}


@contextlib.contextmanager
def _opened(Image, path):
    """The picture at path, loaded; a file Pillow cannot read is named in the error."""
    try:
        with Image.open(path) as picture:
            picture.load()
            yield picture
    except FileNotFoundError:
        raise
    except OSError as e:
        raise CommandError(f"cannot open {path}: {e}") from None


def read(path, grey):
    """The picture at path; grey turns a colour or palette picture into 8-bit grey."""
    Image = _image()
    with _opened(Image, path) as picture:
        mode = picture.mode
        raw = picture.tile[0][3] if picture.tile else ""
        if picture.format == "PNG" and raw in SIXTEEN_BIT_COLOUR and not grey:
            raise CommandError(f"{path}: a 16-bit colour PNG, which Pillow reads only as 8 bits: "
                               f"save it as 16-bit grey, or pass --grey")
        if mode == "I" and picture.format == "PNG":  # how Pillow opens 16-bit grey PNG
            mode = "I;16"
        elif grey and MODES.get(mode, ("",))[0] != "I;16":
            picture = picture.convert("L")
            mode = "L"
        if mode not in MODES:
            raise CommandError(f"{path}: pictures of mode {mode} are not kept (only 8- and "
                               f"16-bit grey, LA, RGB, RGBA): convert it first, or pass --grey")
        values = np.asarray(picture, dtype=np.float64)
    written, channels, maximum = MODES[mode]
    return Picture(values.reshape(values.shape[:2] + (-1,)), written, channels, maximum)


def read_mask(path):
    """True where the mask picture at path is nonzero (any grey level, any colour)."""
    Image = _image()
    with _opened(Image, path) as picture:
        if picture.mode not in ("1", "L", "I", "F") and not picture.mode.startswith("I;16"):
            picture = picture.convert("L")
        return np.asarray(picture) != 0


def check_writable(path, mode):
    """Fails unless path's format can hold pictures of this mode (tried on one pixel)."""
    extension = os.path.splitext(path)[1].lower()
    if extension == NPY:
        return
    Image = _image()
    fmt = Image.registered_extensions()[extension]
    try:
        Image.new(mode, (1, 1)).save(io.BytesIO(), format=fmt)
    except (OSError, ValueError, KeyError):
        raise CommandError(f"{path}: {fmt} cannot hold {mode} pictures: write .png or .tiff")


def _format(path):
    return _image().registered_extensions()[os.path.splitext(path)[1].lower()]


def _saved(path, save):
    """save(target) into a file beside path, renamed to path once complete: an
    interrupt or a failure leaves no partial file."""
    handle, partial = tempfile.mkstemp(dir=os.path.dirname(path) or ".", suffix=".partial")
    os.close(handle)
    try:
        save(partial)
        os.replace(partial, path)
    except BaseException:
        os.unlink(partial)
        raise


def write(path, values, mode):
    """values (ny, nx, channels), within the mode's range unless path is a .npy file."""
    if os.path.splitext(path)[1].lower() == NPY:
        raw = values[..., 0] if values.shape[2] == 1 else values

        def save_raw(target):
            with open(target, "wb") as f:
                np.save(f, raw)
        _saved(path, save_raw)
        return
    Image = _image()
    levels = np.rint(values).astype(np.uint16 if mode == "I;16" else np.uint8)
    _saved(path, lambda target: Image.fromarray(levels[..., 0] if levels.shape[2] == 1
                                                else levels, mode).save(target, format=_format(path)))
