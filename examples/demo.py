#!/usr/bin/env python3
"""Recovers the camera photograph from a quarter of its pixels with vorn_gpu.recover.

    demo.py [--size N] [--missing F] [--band F] [--iterations N] [--device N] [folder]

Hides a random fraction of the pixels of skimage's 512x512 camera photograph
(scaled to N x N), recovers them as a band-limited picture, and writes into the
folder (default ./vorn_demo_out) original.png, observed.png (the hidden pixels
in dark red), recovered.png, error.png (|recovered - original|, brighter is
larger) and convergence.png (the misfit on the known pixels per iteration).
"""
import argparse
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from skimage import data, transform  # noqa: E402

import vorn_gpu  # noqa: E402

# A photograph is not band-limited: what lies outside the band is lost, so the
# recovery is good to about the error of the band-limited picture itself.
GOOD_ENOUGH = 0.15

CHILD = """
import vorn_gpu
try:
    vorn_gpu.precision()
except vorn_gpu.VornError as e:
    cpu_only = e.code == -41 and e.message.startswith("No suitable Vulkan GPU;") \
        and "CPU device, used only when chosen with VORN_VULKAN_DEVICE=0" in e.message
    raise SystemExit(3 if cpu_only else 0)
"""


def choose_device(index):
    """The device given, else the automatic choice, falling back to the CPU Vulkan
    device when no GPU is found.

    The device is chosen once per process, so the automatic choice is tried in a
    child first; a -41 refusal that names device 0 as a CPU device means it qualified.
    """
    if index is not None:
        os.environ["VORN_VULKAN_DEVICE"] = str(index)
    if "VORN_VULKAN_DEVICE" in os.environ:
        return
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if subprocess.run([sys.executable, "-c", CHILD], env=env).returncode == 3:
        print("No Vulkan GPU found: using the CPU Vulkan device (VORN_VULKAN_DEVICE=0)")
        os.environ["VORN_VULKAN_DEVICE"] = "0"


def save(folder, name, values, **kwargs):
    path = os.path.join(folder, name)
    plt.imsave(path, values, **kwargs)
    print("wrote", path)


def plot_convergence(path, result, missing):
    fig, ax = plt.subplots(figsize=(6, 4))
    ax.semilogy(result.iterations, result.misfit, marker=".")
    ax.set(xlabel="iteration", ylabel="relative misfit on the known pixels",
           title=f"Recovery of {100 * missing:.0f} % missing pixels")
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print("wrote", path)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("folder", nargs="?", default="vorn_demo_out")
    p.add_argument("--size", type=int, default=512, help="picture side in pixels (default 512)")
    p.add_argument("--missing", type=float, default=0.75, help="fraction hidden (default 0.75)")
    p.add_argument("--band", type=float, default=0.3,
                   help="pass band, fraction of the Nyquist frequency (default 0.3)")
    p.add_argument("--iterations", type=int, default=150, help="at most this many (default 150)")
    p.add_argument("--device", type=int, help="VORN_VULKAN_DEVICE index (default: the best GPU, "
                                              "else the CPU Vulkan device)")
    args = p.parse_args()

    os.makedirs(args.folder, exist_ok=True)
    choose_device(args.device)
    description, memory_gb = vorn_gpu.self_test()
    print(f"Device: {description}, {memory_gb:.2f} GiB")

    image = data.camera() / 255.0
    if image.shape != (args.size, args.size):
        image = transform.resize(image, (args.size, args.size), anti_aliasing=True)
    known = np.random.default_rng(7).random(image.shape) >= args.missing
    grey = dict(cmap="gray", vmin=0.0, vmax=1.0)
    save(args.folder, "original.png", image, **grey)
    shown = np.dstack([image] * 3)
    shown[~known] = (0.5, 0.0, 0.0)
    save(args.folder, "observed.png", shown)

    print(f"Recovering {100 * args.missing:.0f} % missing pixels of the {args.size}x{args.size} "
          f"camera photograph (band {args.band} of Nyquist)")
    result = vorn_gpu.recover(image, known, args.band, iterations=args.iterations,
                              progress=sys.stdout.isatty())
    error = np.abs(result.image - image)
    save(args.folder, "recovered.png", np.clip(result.image, 0.0, 1.0), **grey)
    save(args.folder, "error.png", error, cmap="magma", vmin=0.0, vmax=0.25)
    plot_convergence(os.path.join(args.folder, "convergence.png"), result, args.missing)

    relative = np.linalg.norm(result.image - image) / np.linalg.norm(image)
    print(f"misfit on the known pixels {result.misfit[-1]:.3e}, relative error {relative:.3e}")
    if relative > GOOD_ENOUGH:
        sys.exit(f"recovery failed (relative error {relative:.3e})")


if __name__ == "__main__":
    try:
        main()
    except vorn_gpu.VornError as e:
        sys.exit(f"demo.py: {e}")
