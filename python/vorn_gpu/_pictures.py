"""Pictures read and written without a quiet loss: 8-, 16- and 32-bit and float grey, grey
with alpha, RGB and RGBA keep their mode and depth, a stack keeps every frame and a file what
it says besides its pixels; anything else is refused unless turned grey on request. A .npy
file holds raw values of any range."""

import contextlib
import io
import os
import secrets
import stat
from typing import NamedTuple, Optional

import numpy as np

from . import _picture_notes
from ._cli_common import require, written_to
from ._errors import CommandError

NPY = ".npy"
# mode read: (mode written, channel names, the range values are clipped to)
MODES = {
    "L": ("L", ("grey",), (0, 255)),
    "LA": ("LA", ("grey", "alpha"), (0, 255)),
    "RGB": ("RGB", ("R", "G", "B"), (0, 255)),
    "RGBA": ("RGBA", ("R", "G", "B", "A"), (0, 255)),
    "I;16": ("I;16", ("grey",), (0, 65535)),
    "I;16B": ("I;16", ("grey",), (0, 65535)),
    "I;16L": ("I;16", ("grey",), (0, 65535)),
    "I": ("I", ("grey",), (-2 ** 31, 2 ** 31 - 1)),
    "F": ("F", ("grey",), None),
}
STORED = {"I;16": np.uint16, "I": np.int32, "F": np.float32}  # the rest are 8-bit
GREY = {"RGB": "L", "RGBA": "LA"}  # --grey keeps alpha
LUMA = np.array([0.299, 0.587, 0.114])  # Pillow's grey weights, here without rounding


class Picture(NamedTuple):
    values: np.ndarray  # float64 (frames, ny, nx, channels)
    mode: str  # the mode it is written back in
    channels: tuple
    clip: Optional[tuple]  # (lo, hi) of the mode, None for float
    notes: dict  # what the file says besides its pixels


def _image():
    return require("PIL.Image", "reading and writing pictures")


def extensions():
    """The extensions a result can be written to, lower case with the dot."""
    return set(_image().registered_extensions()) | {NPY}


@contextlib.contextmanager
def _opened(Image, source, name):
    """The picture at source (a path or a file), open; a file Pillow cannot read is named."""
    try:
        with Image.open(source) as picture:
            yield picture
    except FileNotFoundError:
        raise
    except OSError as e:
        raise CommandError(f"cannot open {name}: {e}") from None


def _frames(picture):
    """Each frame of the open picture in turn, loaded."""
    for index in range(getattr(picture, "n_frames", 1)):
        picture.seek(index)
        yield index, picture


def _colour_depth_kept(picture, name):
    args = picture.tile[0][3] if picture.tile else ""
    raw = args[0] if isinstance(args, tuple) else args
    if picture.mode in ("RGB", "RGBA") and isinstance(raw, str) and ";16" in raw:
        raise CommandError(f"{name}: a 16-bit colour {picture.format}, which Pillow reads only as "
                           f"8 bits: save it as 16-bit grey first")


def _frame(picture, name, grey):
    """(mode, float64 values (ny, nx, channels)) of the open frame; grey turns colour grey
    in floating point, keeping alpha."""
    _colour_depth_kept(picture, name)
    picture.load()
    mode = picture.mode
    if mode == "I" and picture.format == "PNG":  # how Pillow opens 16-bit grey PNG
        mode = "I;16"
    if grey and mode not in MODES:  # palette, bilevel, CMYK, ...: colour first
        transparent = "A" in mode or "transparency" in picture.info
        mode = "L" if mode == "1" else "RGBA" if transparent else "RGB"
        picture = picture.convert(mode)
    if mode not in MODES:
        raise CommandError(f"{name}: pictures of mode {mode} are not kept (only 8-, 16- and "
                           f"32-bit and float grey, LA, RGB, RGBA): convert it first, or pass "
                           f"--grey")
    values = np.asarray(picture, dtype=np.float64)
    values = values.reshape(values.shape[:2] + (-1,))
    if grey and mode in GREY:
        return GREY[mode], np.concatenate([(values[..., :3] @ LUMA)[..., None],
                                           values[..., 3:]], -1)
    return mode, values


def read(source, grey, name=None):
    """The picture at source (a path or a file), every frame; grey turns a colour or palette
    picture grey at its own depth."""
    name = name or source
    with _opened(_image(), source, name) as picture:
        frames = []
        for index, frame in _frames(picture):
            mode, values = _frame(frame, name, grey)
            if frames and (mode, values.shape) != (frames[0][0], frames[0][1].shape):
                raise CommandError(f"{name}: frame {index + 1} differs from frame 1 in mode or "
                                   f"size: only stacks of one mode and size are kept")
            frames.append((mode, values))
        picture.seek(0)  # after the frames: a PNG's text is read by loading its pixels
        notes = _picture_notes.read(picture)
    written, channels, clip = MODES[frames[0][0]]
    return Picture(np.stack([values for _, values in frames]), written, channels, clip, notes)


def read_mask(path):
    """(frames, ny, nx), True where the mask picture at path is nonzero (any grey level, any
    colour)."""
    with _opened(_image(), path, path) as picture:
        masks = []
        for _, frame in _frames(picture):
            if frame.mode not in ("1", "L", "I", "F") and not frame.mode.startswith("I;16"):
                frame = frame.convert("L")
            masks.append(np.asarray(frame) != 0)
        return np.stack(masks)


def _format(path):
    return _image().registered_extensions()[os.path.splitext(path)[1].lower()]


def _save(target, fmt, values, mode, notes):
    Image = _image()
    stored = STORED.get(mode, np.uint8)
    levels = values.astype(stored) if mode == "F" else np.rint(values).astype(stored)
    images = [Image.fromarray(f[..., 0] if f.shape[2] == 1 else f, mode) for f in levels]
    several = {"save_all": True, "append_images": images[1:]} \
        if len(images) > 1 and fmt in Image.SAVE_ALL else {}  # else the first frame only
    images[0].save(target, format=fmt, **several, **_picture_notes.keywords(fmt, notes))


def _sample(picture):
    """A small picture of the same mode, channels, frames (two stand for more) and notes,
    holding the mode's extremes."""
    frames = min(len(picture.values), 2)
    shape = (frames, 4, 4, len(picture.channels))
    rng = np.random.default_rng(0)
    if picture.clip is None:
        values = rng.standard_normal(shape) * 10.0 ** rng.integers(-30, 30, shape)
    else:
        values = rng.integers(picture.clip[0], picture.clip[1], shape, endpoint=True)
        values.flat[:2] = picture.clip
    return values.astype(np.float32 if picture.clip is None else np.float64)


def _written_back(fmt, values, picture, name):
    """The picture read back from values written in format fmt with picture's mode and notes."""
    written = io.BytesIO()
    _save(written, fmt, values, picture.mode, picture.notes)
    written.seek(0)
    return read(written, False, name)


def check_writable(path, picture, source, lossy):
    """Fails unless path's format holds the picture: its mode, values, frames and notes, tried
    on a small sample written and read back; what is lost passes only when lossy."""
    if os.path.splitext(path)[1].lower() == NPY:
        return
    fmt = _format(path)
    sample = _sample(picture)
    try:
        back = _written_back(fmt, sample[:1], picture, path)
    except (OSError, ValueError, KeyError, TypeError):
        raise CommandError(f"{path}: {fmt} cannot hold {picture.mode} pictures: write .tiff or "
                           f".npy") from None
    same = back.mode == picture.mode and back.values[:1].shape == sample[:1].shape \
        and np.array_equal(back.values[:1], sample[:1])
    losses = [] if same else ["values"]
    if len(sample) > 1 and len(_written_back(fmt, sample, picture, path).values) < len(sample):
        losses.append("frames after the first")
    pixels = bool(losses)
    losses += _picture_notes.lost(picture.notes, back.notes)
    if losses and not lossy:
        advice = "write .tiff or .npy, or " if pixels else ""
        raise CommandError(f"{path}: {fmt} would lose the {' and the '.join(losses)} of {source} "
                           f"({advice}pass --lossy to accept that)")


def _new_file(folder, name):
    """A new empty file in folder, named after name, with the mode a plain write gives
    under the umask."""
    while True:
        partial = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.partial")
        try:
            os.close(os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return partial
        except FileExistsError:
            continue


def _saved(path, save):
    """save(target) into a file beside the one path names (a link's target), renamed to it
    once complete: an interrupt or a failure leaves no partial file. The file replaced
    keeps its mode; a new one gets the mode a plain write gives under the umask."""
    target = written_to(path)
    partial = _new_file(os.path.dirname(target) or ".", os.path.basename(target))
    try:
        save(partial)
        with contextlib.suppress(FileNotFoundError):
            os.chmod(partial, stat.S_IMODE(os.stat(target).st_mode))
        os.replace(partial, target)
    except BaseException:
        os.unlink(partial)
        raise


def write(path, values, picture):
    """values (frames, ny, nx, channels) in picture's mode and with its notes, within the
    mode's range unless path is a .npy file (which drops axes of length 1)."""
    if os.path.splitext(path)[1].lower() == NPY:
        raw = values[..., 0] if values.shape[3] == 1 else values
        raw = raw[0] if len(raw) == 1 else raw

        def save_raw(target):
            with open(target, "wb") as f:
                np.save(f, raw)
        _saved(path, save_raw)
        return
    _saved(path, lambda target: _save(target, _format(path), values, picture.mode,
                                      picture.notes))
