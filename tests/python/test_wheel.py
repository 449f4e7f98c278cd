"""The wheel carries the library and its probe: installed into a fresh virtual
environment, the package works with nothing pointing at the build tree."""
import os
import pathlib
import subprocess
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ["VORN_GPU_LIBRARY"]).parent


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300,
                          check=True, **kwargs).stdout


def test_wheel_installs_and_runs_without_the_build_tree(tmp_path):
    wheel = run("bash", ROOT / "tools" / "build_wheel.sh", BUILD, tmp_path / "dist").strip()
    assert wheel.endswith("-py3-none-linux_x86_64.whl")
    with zipfile.ZipFile(wheel) as archive:
        info = pathlib.PurePath(wheel).name.split("-py3")[0] + ".dist-info"
        assert archive.read(f"{info}/LICENSE") == (ROOT / "LICENSE").read_bytes()
        assert b"Root-Is-Purelib: false" in archive.read(f"{info}/WHEEL")
        metadata = archive.read(f"{info}/METADATA").decode()
        assert "vorn_gpu/libvorn_gpu_vulkan.so.1" in archive.namelist()  # platlib: at the root
    for field in ("License: MIT", "Provides-Extra: cli", "Provides-Extra: scipy",
                  "Provides-Extra: dask", "Requires-Python: >=3.8"):
        assert field + "\n" in metadata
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
    # The console command is python -m vorn_gpu; the advice line's figures are measured per run.
    console = run(venv / "bin" / "vorn-gpu", "info", env=env, cwd=tmp_path)
    assert console.splitlines()[:-1] == info.splitlines()[:-1]
    assert console.splitlines()[-1].startswith("advice:    numpy is faster")
    version = run(python, "-c", "import vorn_gpu; print(vorn_gpu.__version__)", env=env).strip()
    assert run(venv / "bin" / "vorn-gpu", "--version", env=env) == f"vorn_gpu {version}\n"
    assert f"-{version}-py3" in wheel
    # The probe the library starts from beside itself runs from the installed copy.
    probe = run(package / "vorn_vulkan_probe", package / "libvorn_gpu_vulkan.so.1", env=env)
    assert probe.startswith("ok: ") and "(Vulkan, FP64)" in probe
