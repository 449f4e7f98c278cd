"""python3 -m vorn_gpu, run as a user would: one process per command."""
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from conftest import band_limited, numpy_loop

BAND = 0.4


def vorn_gpu(*args, env=None):
    return subprocess.run([sys.executable, "-m", "vorn_gpu", *map(str, args)],
                          env=dict(os.environ, MPLBACKEND="Agg", **(env or {})),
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
    assert [key for key in fields] == ["library", "device", "precision", "memory", "self test"]
    assert fields["library"].strip() == os.environ["VORN_GPU_LIBRARY"]
    assert fields["device"].endswith("(Vulkan, FP64)")
    assert fields["precision"].strip() == "double (FP64)"
    assert float(fields["memory"].split()[0]) > 0 and fields["self test"].strip() == "passed"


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


def test_bench_prints_a_row_per_size_and_precision():
    result = vorn_gpu("bench", "--sizes", 16, 24, "--repeat", 1)
    assert result.returncode == 0, result.stderr
    rows = [line.split() for line in result.stdout.splitlines()[1:]]
    assert [row[:2] for row in rows] == [["16x16", "FP64"], ["16x16", "FP32"],
                                         ["24x24", "FP64"], ["24x24", "FP32"]]
    assert all(float(row[-1]) < 1e-5 for row in rows)


RECOVER = ["recover", "-o", "out.png", "--band", BAND]
# (arguments, environment, message); run in a folder holding small.png (10x8) and odd.png (22x16)
FAILURES = {
    "missing file": (RECOVER + ["none.png", "--missing", 0.5], {},
                     "cannot open none.png: No such file or directory"),
    "mask of another size": (RECOVER + ["odd.png", "--known", "small.png"], {},
                             "small.png is 10x8 pixels, odd.png is 22x16"),
    "unsupported length": (RECOVER + ["odd.png", "--missing", 0.5], {}, "next_fast_len(22) = 24"),
    "band out of range": (["recover", "small.png", "-o", "out.png", "--band", 2, "--missing", 0.5],
                          {}, "band must be a fraction"),
    "device error": (["info"], {"VORN_VULKAN_DEVICE": "7"},
                     "[-40] VORN_VULKAN_DEVICE index out of range"),
}


@pytest.mark.parametrize("args, env, message", FAILURES.values(), ids=FAILURES.keys())
def test_failures_give_one_clear_line_and_status_1(tmp_path, monkeypatch, args, env, message):
    write_grey(tmp_path / "small.png", np.zeros((8, 10)))
    write_grey(tmp_path / "odd.png", np.zeros((16, 22)))
    monkeypatch.chdir(tmp_path)
    result = vorn_gpu(*args, env=env)
    assert result.returncode == 1
    assert message in result.stderr and "Traceback" not in result.stderr
    assert not (tmp_path / "out.png").exists()


def test_usage_errors_give_status_2():
    result = vorn_gpu("recover", "in.png", "-o", "out.png")
    assert result.returncode == 2 and "--band" in result.stderr
