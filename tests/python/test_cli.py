"""python3 -m vorn_gpu, run as a user would: one process per command."""
import os
import re
import stat
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image, ImageCms

from conftest import band_limited, numpy_loop
from vorn_gpu import _cli

BAND = 0.4


def vorn_gpu(*args, env=None):
    """Runs the command line; a None in env unsets that variable."""
    changed = dict(os.environ, MPLBACKEND="Agg", **(env or {}))
    return subprocess.run([sys.executable, "-m", "vorn_gpu", *map(str, args)],
                          env={k: v for k, v in changed.items() if v is not None},
                          capture_output=True, text=True, timeout=300)


def write_grey(path, values):
    Image.fromarray(np.asarray(values, np.uint8), "L").save(path)
    return path


def read_grey(path):
    with Image.open(path) as picture:
        return np.asarray(picture.convert("L"), dtype=np.float64)


@pytest.fixture
def picture(tmp_path):
    """A band-limited 48x64 greyscale picture (rows, columns) and its file."""
    values, _ = band_limited((48, 64), BAND, seed=8)
    values = np.rint(128 + 100 * values / np.abs(values).max())
    return values, write_grey(tmp_path / "in.png", values)


def test_info_reports_library_device_precision_memory_and_self_test():
    result = vorn_gpu("info")
    assert result.returncode == 0, result.stderr
    fields = dict(line.split(":", 1) for line in result.stdout.splitlines())
    assert [key for key in fields] == ["library", "device", "type", "precision", "memory",
                                       "self test", "advice"]
    assert fields["library"].strip() == os.environ["VORN_GPU_LIBRARY"]
    assert fields["device"].endswith("(Vulkan, FP64)") and fields["type"].strip() == "CPU"
    assert fields["precision"].strip() == "double (FP64)"
    assert float(fields["memory"].split()[0]) > 0 and fields["self test"].strip() == "passed"
    advice = re.fullmatch(r"numpy is faster on a CPU implementation: fft2 256x256 ([\d.]+) ms a "
                          r"call \(the first of a shape (\d+) ms\), numpy.fft.fft2 ([\d.]+) ms; "
                          r"on a GPU see README, Pass paths, for what to expect",
                          fields["advice"].strip())
    assert advice and all(float(figure) > 0 for figure in advice.groups())


def test_recover_with_a_mask_runs_the_recovery_loop(picture, tmp_path):
    values, path = picture
    known = np.random.default_rng(9).random(values.shape) < 0.35
    mask = write_grey(tmp_path / "mask.png", known * 255)
    result = vorn_gpu("recover", path, "-o", tmp_path / "out.png", "--known", mask,
                      "--band", BAND, "--iterations", 40, "--plot", tmp_path / "curve.png")
    assert result.returncode == 0, result.stderr
    assert f"{np.count_nonzero(~known)} of {known.size} pixels recovered" in result.stdout
    _, window = band_limited(values.shape, BAND, seed=0)
    want = np.clip(np.rint(numpy_loop(values, known, window, 40, real=True)), 0, 255)
    got = read_grey(tmp_path / "out.png")
    np.testing.assert_array_equal(got[known], values[known])
    assert np.abs(got - want).max() <= 1  # rounding to grey levels only
    assert read_grey(tmp_path / "curve.png").size > 0


def test_recover_hides_the_requested_fraction(picture, tmp_path):
    values, path = picture
    result = vorn_gpu("recover", path, "-o", tmp_path / "out.png", "--missing", 0.75,
                      "--seed", 3, "--band", BAND, "--iterations", 5)
    assert result.returncode == 0, result.stderr
    assert f"{round(0.75 * values.size)} of {values.size} pixels recovered" in result.stdout
    assert read_grey(tmp_path / "out.png").shape == values.shape


def test_bench_prints_a_row_per_transform_size_and_precision():
    result = vorn_gpu("bench", "--sizes", 16, 24, "--stacks", "3x16x8", "--repeat", 1)
    assert result.returncode == 0, result.stderr
    device, header, *lines, note = result.stdout.splitlines()
    assert device.startswith("device: llvmpipe") and device.endswith("(Vulkan, FP64), CPU")
    assert header.split()[:5] == ["transform", "size", "precision", "first", "ms"]
    rows = [line.split() for line in lines]
    assert [row[:3] for row in rows] == [
        [name, size, precision] for name, size in [("fft2", "16x16"), ("rfft2", "16x16"),
                                                   ("fft2", "24x24"), ("rfft2", "24x24"),
                                                   ("fft2", "3x16x8")]
        for precision in ("FP64", "FP32")]
    assert all(float(row[3]) > 0 and float(row[-1]) < 1e-5 for row in rows)
    assert note.startswith("numpy is faster on a CPU implementation") and "Pass paths" in note


RECOVER = ["recover", "-o", "out.png", "--band", BAND]
MISSING = ["--missing", 0.5]
FOUND_NOT = "pip install 'vorn_gpu[cli]'"
# (arguments, environment, status, message); run in a folder holding small.png (10x8),
# odd.png (22x16), rgba.png and palette.png; BLOCK in the environment hides a module.
FAILURES = {
    "missing file": (RECOVER + ["none.png"] + MISSING, {}, 1,
                     "vorn_gpu: recover: cannot open none.png: No such file or directory"),
    "mask of another size": (RECOVER + ["odd.png", "--known", "small.png"], {}, 1,
                             "small.png is 10x8 pixels, odd.png is 22x16"),
    "unsupported length unpadded": (RECOVER + ["odd.png", "--pad", "none"] + MISSING, {}, 1,
                                    "next_fast_len(22) = 24"),
    "device error": (["info"], {"VORN_VULKAN_DEVICE": "7"}, 1,
                     "vorn_gpu: info: [-40] VORN_VULKAN_DEVICE index out of range\n"
                     "the Vulkan devices here: #0 llvmpipe"),
    "no GPU": (["info"], {"VORN_VULKAN_DEVICE": None}, 1,
               "VORN_VULKAN_DEVICE=0\na CPU Vulkan implementation is present (llvmpipe"),
    "device option out of range": (["bench", "--device", 7], {"VORN_VULKAN_DEVICE": None}, 1,
                                   "[-40] VORN_VULKAN_DEVICE index out of range\n"
                                   "the Vulkan devices here: #0 llvmpipe"),
    # the device's own error, not the picture's
    "recover's device out of range": (RECOVER + ["small.png", "--device", 7] + MISSING,
                                      {"VORN_VULKAN_DEVICE": None}, 1,
                                      "vorn_gpu: recover: [-40] VORN_VULKAN_DEVICE index out of "
                                      "range\nthe Vulkan devices here: #0 llvmpipe"),
    # the output is checked first: none.png is never opened
    "output folder missing": (["recover", "none.png", "-o", "nodir/x.png", "--band", BAND]
                              + MISSING, {}, 1,
                              "vorn_gpu: recover: nodir/x.png: folder nodir does not exist"),
    "output without extension": (["recover", "small.png", "-o", "x_noext", "--band", BAND]
                                 + MISSING, {}, 1,
                                 "x_noext: not a known picture extension (.png, .tif, .tiff, .bmp, .jpg, "
                                 ".npy, ...)"),
    "plot folder missing": (RECOVER + ["none.png", "--plot", "nodir/c.png"] + MISSING, {}, 1,
                            "nodir/c.png: folder nodir does not exist"),
    "plot extension": (RECOVER + ["none.png", "--plot", "c.txt"] + MISSING, {}, 1,
                       "c.txt: not a known plot extension (.jpeg, .jpg, .pdf, .png, .svg)"),
    "JPEG cannot hold RGBA": (["recover", "rgba.png", "-o", "out.jpg", "--band", BAND] + MISSING,
                              {}, 1, "out.jpg: JPEG cannot hold RGBA pictures"),
    "raw values into a picture": (RECOVER + ["small.png", "--no-clip"] + MISSING, {}, 1,
                                  "out.png: --no-clip keeps values a picture cannot hold: "
                                  "write a .npy file"),
    "palette picture": (RECOVER + ["palette.png"] + MISSING, {}, 1,
                        "palette.png: pictures of mode P are not kept"),
    "no Pillow": (RECOVER + ["small.png"] + MISSING, {"BLOCK": "PIL"}, 1,
                  "reading and writing pictures needs Pillow: install the Debian package "
                  "python3-pil or " + FOUND_NOT),
    "no matplotlib": (RECOVER + ["small.png", "--plot", "c.png"] + MISSING,
                      {"BLOCK": "matplotlib"}, 1, "vorn_gpu: recover: --plot needs matplotlib: "
                      "install the Debian package python3-matplotlib or " + FOUND_NOT),
    "band out of range": (["recover", "small.png", "-o", "out.png", "--band", 2] + MISSING, {}, 2,
                          "vorn_gpu: argument --band: must be in (0, 1], got 2"),
    "no iterations": (RECOVER + ["small.png", "--iterations", 0] + MISSING, {}, 2,
                      "argument --iterations: must be at least 1, got 0"),
    "negative tol": (RECOVER + ["small.png", "--tol", -1] + MISSING, {}, 2,
                     "argument --tol: must be in [0, inf), got -1"),
    "all hidden": (RECOVER + ["small.png", "--missing", 1], {}, 2,
                   "argument --missing: must be in [0, 1), got 1"),
    "size zero": (["bench", "--sizes", 0], {}, 2, "argument --sizes: must be at least 1, got 0"),
    "size without its second side": (["bench", "--sizes", "3x"], {}, 2,
                                     "argument --sizes: a size is N or NYxNX, got '3x'"),
    "stack of two sides": (["bench", "--stacks", "16x8"], {}, 2,
                           "argument --stacks: a stack is COUNTxNYxNX, got '16x8'"),
    "stack of no images": (["bench", "--stacks", "0x4x4"], {}, 2,
                           "argument --stacks: must be at least 1, got 0x4x4"),
    "no repeat": (["bench", "--repeat", "none"], {}, 2,
                  "argument --repeat: an integer is needed, got 'none'"),
    "negative device": (["info", "--device", -1], {}, 2, "argument --device: must be at least 0"),
    "no band": (["recover", "in.png", "-o", "out.png"], {}, 2,
                "the following arguments are required: --band"),
    "output is a folder": (["recover", "small.png", "-o", "taken.png", "--band", BAND] + MISSING,
                           {}, 1, "vorn_gpu: recover: taken.png: is a folder: name the file "
                                  "to write"),
    "output names a folder": (["recover", "small.png", "-o", "nodir/", "--band", BAND] + MISSING,
                              {}, 1, "vorn_gpu: recover: nodir/: is a folder"),
    "NaN pixels": (["recover", "nan.tif", "-o", "out.tif", "--band", BAND, "--known", "all.png"],
                   {}, 1,
                   "vorn_gpu: recover: nan.tif: NaN or infinity in 3 known pixels (the first at "
                   "x=3, y=2): pass --nan-missing to recover the NaN ones as missing"),
    "an infinite pixel, even with --nan-missing": (
        ["recover", "nan.tif", "-o", "out.tif", "--band", BAND, "--known", "all.png",
         "--nan-missing"], {}, 1,
        "vorn_gpu: recover: nan.tif: infinity in 1 known pixel (the first at x=1, y=6): a "
        "known pixel must be finite"),
    "truncated input": (RECOVER + ["truncated.png"] + MISSING, {}, 1,
                        "vorn_gpu: recover: cannot open truncated.png: image file is truncated"),
    "truncated mask": (RECOVER + ["small.png", "--known", "truncated.png"], {}, 1,
                       "vorn_gpu: recover: cannot open truncated.png: image file is truncated"),
    # losses refused unless --lossy, and no lossy flag offered where none helps
    "float into PNG": (RECOVER + ["float.tif"] + MISSING, {}, 1,
                       "vorn_gpu: recover: out.png: PNG cannot hold F pictures: write .tiff or "
                       ".npy"),
    "32-bit into PNG": (RECOVER + ["int.tif"] + MISSING, {}, 1,
                        "vorn_gpu: recover: out.png: PNG would lose the values of int.tif "
                        "(write .tiff or .npy, or pass --lossy to accept that)"),
    "JPEG": (["recover", "small.png", "-o", "out.jpg", "--band", BAND] + MISSING, {}, 1,
             "out.jpg: JPEG would lose the values of small.png (write .tiff or .npy, or pass "
             "--lossy to accept that)"),
    "frames into BMP": (["recover", "stack.tif", "-o", "out.bmp", "--band", BAND] + MISSING, {},
                        1, "out.bmp: BMP would lose the frames after the first of stack.tif"),
    "text into TIFF": (["recover", "text.png", "-o", "out.tif", "--band", BAND] + MISSING, {}, 1,
                       "out.tif: TIFF would lose the text of text.png"),
    "orientation into TIFF": (["recover", "exif.png", "-o", "out.tif", "--band", BAND] + MISSING,
                              {}, 1, "out.tif: TIFF would lose the orientation of exif.png (pass "
                              "--lossy to accept that)"),
    "EXIF and ICC profile into BMP": (["recover", "exif.png", "-o", "out.bmp", "--band", BAND]
                                      + MISSING, {}, 1, "out.bmp: BMP would lose the orientation "
                                      "and the EXIF and the ICC profile of exif.png (pass --lossy "
                                      "to accept that)"),
    "16-bit colour, even with --grey": (RECOVER + ["colour16.png", "--grey"] + MISSING, {}, 1,
                                        "colour16.png: a 16-bit colour PNG, which Pillow reads "
                                        "only as 8 bits: save it as 16-bit grey first"),
}


def png16_colour(path, shape):
    """A 16-bit RGB PNG, written by hand: Pillow cannot write one."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(2 * 3 * shape[1]) for _ in range(shape[0]))
    header = struct.pack(">IIBBBBB", shape[1], shape[0], 16, 2, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                     + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def in_process(args, capsys):
    """(status, stdout, stderr) of the command line run in this process: quicker than a child."""
    try:
        status = _cli.main([str(a) for a in args])
    except SystemExit as e:  # argparse's usage errors
        status = e.code
    captured = capsys.readouterr()
    return status, captured.out, captured.err


@pytest.mark.parametrize("args, env, status, message", FAILURES.values(), ids=FAILURES.keys())
def test_mistakes_give_one_clear_line_and_their_status(tmp_path, monkeypatch, capsys, args, env,
                                                       status, message):
    write_grey(tmp_path / "small.png", np.zeros((8, 10)))
    write_grey(tmp_path / "odd.png", np.zeros((16, 22)))
    Image.new("RGBA", (8, 8)).save(tmp_path / "rgba.png")
    Image.new("P", (8, 8)).save(tmp_path / "palette.png")
    whole = write_grey(tmp_path / "whole.png", np.random.default_rng(0).integers(0, 256, (64, 64)))
    (tmp_path / "truncated.png").write_bytes(whole.read_bytes()[:2000])
    (tmp_path / "taken.png").mkdir()  # a name that cannot be written, even by root
    save_frames(tmp_path / "float.tif", [np.zeros((8, 8))], "F")
    save_frames(tmp_path / "int.tif", [np.full((8, 8), 199913)], "I")
    save_frames(tmp_path / "stack.tif", [np.zeros((8, 8))] * 3, "L")
    save_frames(tmp_path / "text.png", [np.zeros((8, 8))], "L", pnginfo=png_text(Title="t"))
    save_frames(tmp_path / "exif.png", [np.zeros((8, 8))], "L",
                exif=exif_tags({274: 6, 272: "scope 3"}), icc_profile=ICC)
    bad = np.ones((8, 8))
    bad[2, 3] = bad[5, 5] = np.nan
    bad[6, 1] = -np.inf
    save_frames(tmp_path / "nan.tif", [bad], "F")
    write_grey(tmp_path / "all.png", np.full((8, 8), 255))
    png16_colour(tmp_path / "colour16.png", (8, 8))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VORN_VULKAN_DEVICE", os.environ["VORN_VULKAN_DEVICE"])  # kept as it is
    env = dict(env)
    blocked = env.pop("BLOCK", None)
    if blocked:  # an import that fails, as that of a missing package does
        monkeypatch.setitem(sys.modules, blocked, None)
        monkeypatch.setitem(sys.modules, blocked + ".Image", None)
    if env:  # the device is chosen once per process: a fresh one for each environment
        result = vorn_gpu(*args, env=env)
        got_status, stderr = result.returncode, result.stderr
    else:
        got_status, _, stderr = in_process(args, capsys)
    assert got_status == status
    assert message in stderr and "Traceback" not in stderr
    assert stderr.startswith("vorn_gpu: ") and stderr.count("\n") == 1 + message.count("\n")
    assert not any((tmp_path / f"out.{e}").exists() for e in ("png", "jpg", "bmp", "tif"))


def test_the_device_option_selects_the_cpu_device():
    result = vorn_gpu("info", "--device", 0, env={"VORN_VULKAN_DEVICE": None})
    assert result.returncode == 0, result.stderr
    assert "type:      CPU" in result.stdout


def test_version_and_help_show_every_default():
    import vorn_gpu as package
    assert vorn_gpu("--version").stdout == f"vorn_gpu {package.__version__}\n"
    text = vorn_gpu("recover", "--help").stdout
    for default in ("(default: 200)", "(default: reflect)", "(default: 0)", "(default: run"):
        assert default in text
    assert "(default: None)" not in text
    bench_help = " ".join(vorn_gpu("bench", "--help").stdout.split())
    assert "(default: 256 512 1024 509x383)" in bench_help
    assert "(default: 200x64x64 64x256x256)" in bench_help


# (mode written, --grey, mode expected back): Pillow opens a 16-bit grey PNG as "I"
MODES = [("L", False, "L"), ("I;16", False, "I"), ("RGB", False, "RGB"), ("LA", False, "LA"),
         ("RGBA", False, "RGBA"), ("RGB", True, "L")]
SIDE = (30, 44)  # runs at 30 x 45


@pytest.mark.parametrize("mode, grey, back", MODES, ids=[f"{m}{' grey' * g}" for m, g, _ in MODES])
def test_pictures_keep_their_mode_depth_and_range(tmp_path, capsys, mode, grey, back):
    """Step edges make the loop overshoot, so the values written show the clipping."""
    import vorn_gpu as package
    channels = {"L": 1, "I;16": 1, "LA": 2, "RGB": 3, "RGBA": 4}[mode]
    top = 65535 if mode == "I;16" else 255
    steps = np.stack([band_limited(SIDE, BAND, seed=c)[0] > 0 for c in range(channels)], -1)
    levels = (top * steps).astype(np.uint16 if top > 255 else np.uint8)
    Image.fromarray(levels[..., 0] if channels == 1 else levels, mode).save(tmp_path / "in.png")
    known = np.random.default_rng(4).random(SIDE) < 0.5
    write_grey(tmp_path / "mask.png", known * 255)
    status, out, err = in_process(["recover", tmp_path / "in.png", "-o", tmp_path / "out.png",
                                   "--known", tmp_path / "mask.png", "--band", BAND,
                                   "--iterations", 10, *(["--grey"] if grey else [])], capsys)
    assert status == 0, err
    assert out.count("padding 44x30 to 45x30 pixels (reflect)") == 1
    assert "recovered in" in out and "(stopped: iterations; not converged)" in out
    with Image.open(tmp_path / "in.png") as picture:
        source = np.asarray(picture, np.float64)
    if grey:  # in floating point, with Pillow's weights
        source = source @ [0.299, 0.587, 0.114]
    with Image.open(tmp_path / "out.png") as picture:
        assert picture.mode == back
        got = np.asarray(picture, np.float64).reshape(SIDE + (-1,))
    source = source.reshape(SIDE + (-1,))
    want = np.stack([np.rint(package.recover(source[..., c], known, BAND, iterations=10,
                                             clip=(0, top)).image)
                     for c in range(source.shape[2])], -1)
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(got[known], np.rint(source[known]))
    assert got.min() == 0 and got.max() == top


def test_raw_values_go_to_a_npy_file(picture, tmp_path, capsys):
    import vorn_gpu as package
    values, path = picture
    known = np.random.default_rng(5).random(values.shape) < 0.3
    write_grey(tmp_path / "mask.png", known * 255)
    status, _, err = in_process(["recover", path, "-o", tmp_path / "raw.npy", "--known",
                                 tmp_path / "mask.png", "--band", 0.1, "--iterations", 8,
                                 "--no-clip"], capsys)
    assert status == 0, err
    want = package.recover(values, known, 0.1, iterations=8, chunk=20).image
    np.testing.assert_array_equal(np.load(tmp_path / "raw.npy"), want)


@pytest.mark.parametrize("during", ["recovery", "writing"])
def test_an_interrupt_gives_one_line_status_130_and_no_file(tmp_path, monkeypatch, capsys,
                                                           picture, during):
    from vorn_gpu import _cli_recover

    def interrupted(*args, **kwargs):
        if during == "writing":
            with open(args[0], "wb") as f:  # Pillow's save has begun
                f.write(b"\x89PNG")
        raise KeyboardInterrupt
    if during == "recovery":
        monkeypatch.setattr(_cli_recover, "recover", interrupted)
    else:
        save = Image.Image.save  # still used to try the output format on one pixel
        monkeypatch.setattr(Image.Image, "save", lambda self, target, **kw: (
            save(self, target, **kw) if hasattr(target, "write") else interrupted(target)))
    _, path = picture
    status, _, err = in_process(["recover", path, "-o", tmp_path / "out.png", "--missing", 0.5,
                                 "--band", BAND, "--iterations", 5], capsys)
    assert (status, err) == (130, "vorn_gpu: recover: interrupted\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.png"]


def test_the_same_command_gives_the_same_pixels_however_fast_the_machine(tmp_path, monkeypatch,
                                                                          capsys):
    """Chunk sizes are fixed in the command line: a clock that runs at another speed in
    each run changes nothing, although noise makes the misfit stall at a chunk's end."""
    from vorn_gpu import _recover
    noise = np.random.default_rng(30).integers(0, 256, (40, 48))
    path = write_grey(tmp_path / "noise.png", noise)
    runs = []
    for speed in (1e-4, 5.0):
        ticks = iter(np.cumsum(np.random.default_rng(31).random(10000) * speed))
        monkeypatch.setattr(_recover.time, "perf_counter", lambda: next(ticks))
        out = tmp_path / f"out{speed}.png"
        status, stdout, err = in_process(["recover", path, "-o", out, "--missing", 0.5,
                                          "--band", 0.3, "--iterations", 400], capsys)
        assert status == 0, err
        runs.append((stdout.splitlines()[-1], read_grey(out)))
    assert runs[0][0] == runs[1][0] and "stalled" in runs[0][0]
    np.testing.assert_array_equal(runs[0][1], runs[1][1])


def save_frames(path, frames, mode, **keywords):
    """frames (list of 2-D arrays) as one picture of this mode, several frames if there are."""
    dtype = {"L": np.uint8, "I;16": np.uint16, "I": np.int32, "F": np.float32}[mode]
    images = [Image.fromarray(np.asarray(f).astype(dtype), mode) for f in frames]
    images[0].save(path, save_all=len(images) > 1, append_images=images[1:], **keywords)
    return path


def described(picture):
    """What a picture says besides its pixels: dpi, the description, orientation and camera
    (TIFF or EXIF tags), the EXIF time taken, the ICC profile, PNG text, a TIFF's
    compression."""
    dpi, exif = picture.info.get("dpi"), picture.getexif()
    return {"dpi": dpi and tuple(round(d) for d in dpi), "description": exif.get(270),
            "orientation": exif.get(274), "camera": exif.get(272),
            "taken": exif.get_ifd(0x8769).get(36867),
            "icc": picture.info.get("icc_profile"),
            "text": getattr(picture, "text", None) or None,
            "compression": picture.info.get("compression", "raw")}  # PNG: none to speak of


ICC = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


def exif_tags(tags):
    exif = Image.Exif()
    exif.update(tags)
    return exif


def frames_of(picture):
    frames = []
    for f in range(picture.n_frames):
        picture.seek(f)
        frames.append(np.asarray(picture, np.float64))
    return frames


def png_text(**text):
    from PIL import PngImagePlugin
    info = PngImagePlugin.PngInfo()
    for key, value in text.items():
        info.add_text(key, value)
    return info


# (mode, frames, lowest and highest value, input file, output file, arguments, save keywords)
KEPT = {
    "float grey, --grey": ("F", 1, (0, 1), "in.tif", "out.tif", ["--grey"], {}),
    "32-bit grey, --grey": ("I", 1, (60, 199913), "in.tif", "out.tif", ["--grey"], {}),
    "5-frame stack": ("L", 5, (0, 255), "in.tif", "out.tif", [], {}),
    "float stack": ("F", 3, (-2, 2), "in.tif", "out.tif", [], {}),
    "TIFF resolution and description": ("I;16", 1, (0, 65535), "in.tif", "out.tif", [],
                                        {"dpi": (300, 300), "description": "slide 4, 40x"}),
    "PNG text and dpi": ("L", 1, (0, 255), "in.png", "out.png", [],
                         {"dpi": (72, 72), "pnginfo": png_text(Title="coins", Author="me")}),
    "TIFF compression, camera and ICC profile": (
        "I;16", 2, (0, 65535), "in.tif", "out.tif", [],
        {"compression": "tiff_lzw", "tiffinfo": {272: "scope 3"}, "icc_profile": ICC}),
    "PNG EXIF and ICC profile": ("L", 1, (0, 255), "in.png", "out.png", [],
                                 {"exif": exif_tags({274: 3, 270: "a slide", 272: "scope 3",
                                                     0x8769: {36867: "2024:05:01 10:00:00"}}),
                                  "icc_profile": ICC}),
    "EXIF of a PNG into TIFF": ("L", 1, (0, 255), "in.png", "out.tif", [],
                                {"exif": exif_tags({270: "a slide", 272: "scope 3",
                                                    0x8769: {36867: "2024:05:01 10:00:00"}}),
                                 "dpi": (72, 72)}),
}
RANGES = {"L": (0, 255), "I;16": (0, 65535), "I": (-2 ** 31, 2 ** 31 - 1), "F": None}


@pytest.mark.parametrize("mode, frames, span, name, out, args, keywords", KEPT.values(),
                         ids=KEPT.keys())
def test_every_frame_value_and_description_is_kept(tmp_path, capsys, mode, frames, span, name,
                                                   out, args, keywords):
    """Float and 32-bit grey come back in their mode, unrounded and unclipped; each frame is
    recovered on its own; resolution, description and text are written back."""
    import vorn_gpu as package
    shape = (24, 32)
    lo, hi = span
    sources = [lo + (hi - lo) * (0.5 + 0.5 * band_limited(shape, BAND, seed=40 + f)[0]
                                 / np.abs(band_limited(shape, BAND, seed=40 + f)[0]).max())
               for f in range(frames)]
    if mode != "F":
        sources = [np.rint(s) for s in sources]
    save_frames(tmp_path / name, sources, mode, **keywords)
    known = np.random.default_rng(41).random(shape) < 0.5
    write_grey(tmp_path / "mask.png", known * 255)
    status, stdout, err = in_process(["recover", tmp_path / name, "-o", tmp_path / out,
                                      "--known", tmp_path / "mask.png", "--band", BAND,
                                      "--iterations", 10, *args], capsys)
    assert status == 0, err
    with Image.open(tmp_path / name) as picture:
        said, source = described(picture), frames_of(picture)
    with Image.open(tmp_path / out) as picture:
        assert picture.n_frames == frames and described(picture) == said
        assert picture.mode == mode
        got = frames_of(picture)
    for f in range(frames):
        want = package.recover(source[f], known, BAND, iterations=10, chunk=20,
                               clip=RANGES[mode]).image
        want = want.astype(np.float32) if mode == "F" else np.rint(want)
        np.testing.assert_array_equal(got[f], want)
        np.testing.assert_array_equal(got[f][known], source[f][known])
    assert stdout.count("misfit on the known pixels") == frames


def test_lossy_accepts_what_the_output_loses_and_keeps_the_rest(tmp_path, capsys):
    path = save_frames(tmp_path / "in.tif", [np.full((8, 8), 9)] * 2, "L", description="two",
                       tiffinfo={272: "scope 3"}, icc_profile=ICC)
    status, _, err = in_process(["recover", path, "-o", tmp_path / "out.jpg", "--missing", 0.5,
                                 "--band", BAND, "--iterations", 5, "--lossy"], capsys)
    assert status == 0, err
    with Image.open(tmp_path / "out.jpg") as picture:
        assert picture.mode == "L" and picture.size == (8, 8)
        said = described(picture)
    assert (said["description"], said["camera"], said["icc"]) == ("two", "scope 3", ICC)


def test_nan_pixels_are_recovered_as_missing_on_request(tmp_path, capsys):
    import vorn_gpu as package
    truth, _ = band_limited((24, 32), BAND, seed=50)
    nan = np.random.default_rng(51).random(truth.shape) < 0.2
    save_frames(tmp_path / "in.tif", [np.where(nan, np.nan, truth)], "F")
    known = np.random.default_rng(52).random(truth.shape) < 0.7
    write_grey(tmp_path / "mask.png", known * 255)
    status, out, err = in_process(["recover", tmp_path / "in.tif", "-o", tmp_path / "out.tif",
                                   "--known", tmp_path / "mask.png", "--band", BAND,
                                   "--iterations", 10, "--nan-missing"], capsys)
    assert status == 0, err
    hidden = ~known | nan
    assert f"{np.count_nonzero(hidden)} of {truth.size} pixels recovered" in out
    with Image.open(tmp_path / "out.tif") as picture:
        got = np.asarray(picture, np.float64)
    source = truth.astype(np.float32).astype(np.float64)
    want = package.recover(np.where(nan, np.nan, source), ~hidden, BAND, iterations=10,
                           chunk=20).image.astype(np.float32)
    np.testing.assert_array_equal(got, want)


# (umask, mode of the file out.png replaces or None, mode expected): a plain write's modes
WRITE_MODES = {
    "new, umask 022": (0o022, None, 0o644),
    "new, umask 027": (0o027, None, 0o640),
    "replacing 0644, umask 077": (0o077, 0o644, 0o644),
    "replacing 0600, umask 022": (0o022, 0o600, 0o600),
}


@pytest.mark.parametrize("umask, existing, expected", WRITE_MODES.values(),
                         ids=WRITE_MODES.keys())
@pytest.mark.parametrize("name", ["out.png", "raw.npy"])
def test_outputs_get_the_mode_a_plain_write_gives(tmp_path, capsys, picture, umask, existing,
                                                  expected, name):
    _, path = picture
    out = tmp_path / name
    if existing is not None:
        out.write_bytes(b"old")
        out.chmod(existing)
    previous = os.umask(umask)
    try:
        status, _, err = in_process(["recover", path, "-o", out, "--missing", 0.5, "--band",
                                     BAND, "--iterations", 5], capsys)
    finally:
        os.umask(previous)
    assert status == 0, err
    assert stat.S_IMODE(out.stat().st_mode) == expected and out.read_bytes() != b"old"


def test_a_linked_output_is_written_through_to_its_target_in_its_folder(tmp_path, monkeypatch,
                                                                        capsys, picture):
    values, path = picture
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = write_grey(elsewhere / "kept.png", np.zeros(values.shape))
    target.chmod(0o640)
    (tmp_path / "out.png").symlink_to(target)
    replaced = target.stat().st_ino
    folders = []
    save = Image.Image.save
    monkeypatch.setattr(Image.Image, "save", lambda self, to, **kw: (
        isinstance(to, str) and folders.append(os.path.dirname(to)), save(self, to, **kw)))
    status, _, err = in_process(["recover", path, "-o", tmp_path / "out.png", "--missing", 0.5,
                                 "--band", BAND, "--iterations", 5], capsys)
    assert status == 0, err
    assert os.readlink(tmp_path / "out.png") == str(target)
    assert folders == [str(elsewhere)] and os.listdir(elsewhere) == ["kept.png"]
    assert target.stat().st_ino != replaced  # renamed over, never half-written in place
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert read_grey(target).max() > 0


def test_each_frame_takes_its_own_mask_and_32_bit_grey_keeps_its_sign(tmp_path, capsys):
    """A mask marks known pixels with any nonzero value, negative ones too."""
    import vorn_gpu as package
    shape = (24, 32)
    sources = [np.rint(70000 * band_limited(shape, BAND, seed=60 + f)[0]
                       / np.abs(band_limited(shape, BAND, seed=60 + f)[0]).max())
               for f in range(2)]
    save_frames(tmp_path / "in.tif", sources, "I")
    known = [np.random.default_rng(61 + f).random(shape) < 0.5 for f in range(2)]
    marks = [np.where(k, np.where(np.arange(k.size).reshape(shape) % 2, -3, 5), 0)
             for k in known]
    save_frames(tmp_path / "mask.tif", marks, "I")
    status, _, err = in_process(["recover", tmp_path / "in.tif", "-o", tmp_path / "out.tif",
                                 "--known", tmp_path / "mask.tif", "--band", BAND,
                                 "--iterations", 10], capsys)
    assert status == 0, err
    with Image.open(tmp_path / "out.tif") as picture:
        got = frames_of(picture)
    for f in range(2):
        want = np.rint(package.recover(sources[f], known[f], BAND, iterations=10, chunk=20,
                                       clip=RANGES["I"]).image)
        assert want.min() < 0
        np.testing.assert_array_equal(got[f], want)
