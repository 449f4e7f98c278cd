#!/usr/bin/env python3
"""Recovers a band-limited image from 40 % of its samples with vorn_gpu.project.

    demo.py [output folder]      (default ./vorn_demo_out)

Writes original.png, masked.png, spectrum.png, recovered.png and the
convergence curve convergence.png.
"""
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import vorn_gpu  # noqa: E402

SIZE = 256
BAND = 40  # highest spatial frequency in the image
KNOWN = 0.4
ITERATIONS = 150
REPORT_EVERY = 10
GOOD_ENOUGH = 1e-3  # relative error a converged recovery reaches

CHILD = """
import vorn_gpu
try:
    vorn_gpu.precision()
except vorn_gpu.VornError as e:
    raise SystemExit(3 if (e.code, e.message) == (-41, "No suitable Vulkan GPU") else 0)
"""


def choose_device():
    """Falls back to the CPU Vulkan device when no GPU is found.

    The device is chosen once per process, so the automatic choice is tried in a
    child first; the bare -41 message means only a CPU device qualified.
    """
    if "VORN_VULKAN_DEVICE" in os.environ:
        return
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if subprocess.run([sys.executable, "-c", CHILD], env=env).returncode == 3:
        print("No Vulkan GPU found: using the CPU Vulkan device (VORN_VULKAN_DEVICE=0)")
        os.environ["VORN_VULKAN_DEVICE"] = "0"


def band_window():
    f = np.fft.fftfreq(SIZE, 1.0 / SIZE)
    return (f[None, :] ** 2 + f[:, None] ** 2 <= BAND**2).astype(float)


def make_image(window):
    rng = np.random.default_rng(2024)
    field = window * (rng.standard_normal(window.shape) + 1j * rng.standard_normal(window.shape))
    return vorn_gpu.ifft2(field).real


def save(folder, name, values, **kwargs):
    path = os.path.join(folder, name)
    plt.imsave(path, values, **kwargs)
    print("wrote", path)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    choose_device()
    description, memory_gb = vorn_gpu.self_test()
    print(f"Device: {description}, {memory_gb:.2f} GiB")

    window = band_window()
    image = make_image(window)
    grey = dict(cmap="gray", vmin=image.min(), vmax=image.max())
    save(folder, "original.png", image, **grey)
    save(folder, "spectrum.png", np.fft.fftshift(np.log10(1 + np.abs(vorn_gpu.fft2(image)))),
         cmap="gray")

    mask = np.zeros(image.size, bool)
    mask[np.random.default_rng(7).permutation(image.size)[: round(KNOWN * image.size)]] = True
    mask = mask.reshape(image.shape)
    shown = np.dstack([(image - image.min()) / np.ptp(image)] * 3)
    shown[~mask] = (0.5, 0.0, 0.0)  # missing samples in dark red
    save(folder, "masked.png", shown)

    print(f"Recovering {100 * (1 - KNOWN):.0f}% missing samples of a {SIZE}x{SIZE} image "
          f"(band {BAND})")
    z = np.where(mask, image, 0.0)
    steps, errors = [], []
    for done in range(0, ITERATIONS + 1, REPORT_EVERY):
        if done:
            z = vorn_gpu.project(z, window, z0=image, mask=mask, iters=REPORT_EVERY, real=True)
        steps.append(done)
        errors.append(np.linalg.norm(z - image) / np.linalg.norm(image))
        print(f"iteration {done:4d}  relative error {errors[-1]:.3e}")
    save(folder, "recovered.png", z.real, **grey)

    fig, ax = plt.subplots(figsize=(6, 4))
    ax.semilogy(steps, errors, marker="o")
    ax.set(xlabel="iteration", ylabel="relative error",
           title=f"Recovery of {100 * (1 - KNOWN):.0f}% missing samples")
    ax.grid(True, which="both", alpha=0.3)
    path = os.path.join(folder, "convergence.png")
    fig.savefig(path, dpi=100)
    print("wrote", path)
    if errors[-1] > GOOD_ENOUGH:
        sys.exit(f"recovery did not converge (relative error {errors[-1]:.3e})")


if __name__ == "__main__":
    try:
        main(sys.argv[1] if len(sys.argv) > 1 else "vorn_demo_out")
    except vorn_gpu.VornError as e:
        sys.exit(f"demo.py: {e}")
