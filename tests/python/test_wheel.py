"""The wheel carries the library and its probe: installed into a fresh virtual
environment, the package works with nothing pointing at the build tree."""
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ["VORN_GPU_LIBRARY"]).parent


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300,
                          check=True, **kwargs).stdout


def test_wheel_installs_and_runs_without_the_build_tree(tmp_path):
    wheel = run("bash", ROOT / "tools" / "build_wheel.sh", BUILD, tmp_path / "dist").strip()
    assert wheel.endswith("-py3-none-linux_x86_64.whl")
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--system-site-packages", venv)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k not in ("VORN_GPU_LIBRARY", "PYTHONPATH")}
    run(python, "-m", "pip", "install", "--no-index", "--no-deps", wheel, env=env)
    package = pathlib.Path(run(python, "-c", "import vorn_gpu; print(vorn_gpu.__file__)",
                               env=env, cwd=tmp_path).strip()).parent
    assert venv in package.parents

    info = run(python, "-m", "vorn_gpu", "info", env=env, cwd=tmp_path)
    assert f"library:   {package / 'libvorn_gpu_vulkan.so.1'}\n" in info
    assert "self test: passed" in info
    # The probe the library starts from beside itself runs from the installed copy.
    probe = run(package / "vorn_vulkan_probe", package / "libvorn_gpu_vulkan.so.1", env=env)
    assert probe.startswith("ok: ") and "(Vulkan, FP64)" in probe
