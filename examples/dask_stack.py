#!/usr/bin/env python3
"""Recovers a stack of pictures on Dask workers, one vorn_gpu library per worker process.

    dask_stack.py [--scheduler ADDRESS] [--workers N] [--devices 0,1 | --device N]
                  [--images K] [--iterations N]

Without --scheduler it starts a local cluster of worker processes with one
thread each; with it, the workers of that cluster are used (start them on other
machines with `dask-worker ADDRESS --nthreads 1`, each with the package
installed, and VORN_VULKAN_DEVICE set for each where the choice matters). The
library drives one device per process, so the local cluster runs one worker per
device: by default the GPUs present (or, on a machine without one, its CPU
Vulkan device), --devices gives the VORN_VULKAN_DEVICE index of local worker
0, 1, ... in turn, --device puts every worker on one device.
"""
import argparse
import os
import sys
import time

import numpy as np
from distributed import Client, LocalCluster, WorkerPlugin

import vorn_gpu

BAND = 0.25
KNOWN = 0.3
ITERATIONS = 150


class DevicePerWorker(WorkerPlugin):
    """Sets VORN_VULKAN_DEVICE in each worker before its library opens a device."""

    def __init__(self, devices):
        self.devices = list(devices)

    def setup(self, worker):
        if isinstance(worker.name, int):  # a local cluster numbers its workers 0, 1, ...
            os.environ["VORN_VULKAN_DEVICE"] = self.devices[worker.name % len(self.devices)]


def default_devices(listed, environment):
    """VORN_VULKAN_DEVICE values for the local workers: the environment's choice when it
    makes one, else every GPU listed, else every device listed (a CPU implementation)."""
    if environment.get("VORN_VULKAN_DEVICE"):
        return [environment["VORN_VULKAN_DEVICE"]]
    gpus = [str(index) for index, _, kind in listed if kind.endswith("GPU")]
    return gpus or [str(index) for index, _, _ in listed]


def recover_one(observed, known, band=BAND, iterations=ITERATIONS):
    """One picture, on whichever worker runs it."""
    return vorn_gpu.recover(observed, known, band, iterations=iterations, chunk=50).image


def worker_report():
    """(process id, VORN_VULKAN_DEVICE, device) of the calling worker."""
    return os.getpid(), os.environ.get("VORN_VULKAN_DEVICE"), vorn_gpu.self_test()[0]


def recover_stack(client, stack, known, **kwargs):
    """Recovers stack[i] from its samples where known[i], one task per picture."""
    futures = client.map(recover_one, list(stack), list(known), **kwargs)
    return np.stack(client.gather(futures))


def connect(scheduler, workers, devices):
    if scheduler:
        client = Client(scheduler)
    else:
        client = Client(LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                     dashboard_address=None))
    if devices:
        client.register_worker_plugin(DevicePerWorker(devices), name="vorn-device")
    return client


def pictures(count):
    """count 256x256 variants of the camera photograph, filtered to the pass band."""
    from skimage import data
    camera = data.camera()[::2, ::2] / 255.0
    window = vorn_gpu.band_window(camera.shape, BAND)
    views = [np.rot90(camera, k) for k in range(4)]
    views += [np.fliplr(v) for v in views]
    # numpy here: only the workers open a device
    return np.stack([np.fft.ifft2(window * np.fft.fft2(views[i % 8])).real
                     for i in range(count)])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--scheduler", help="address of a running Dask scheduler")
    p.add_argument("--workers", type=int,
                   help="local worker processes (default: one per device)")
    choice = p.add_mutually_exclusive_group()
    choice.add_argument("--devices", type=lambda s: s.split(","),
                        help="comma-separated VORN_VULKAN_DEVICE indices, one per worker in turn "
                             "(default: the GPUs present, else the CPU device)")
    choice.add_argument("--device", type=int, help="the VORN_VULKAN_DEVICE index of every worker")
    p.add_argument("--images", type=int, default=8, help="pictures in the stack (default 8)")
    p.add_argument("--iterations", type=int, default=ITERATIONS,
                   help=f"iterations per picture (default {ITERATIONS})")
    args = p.parse_args()

    listed = vorn_gpu.devices()
    if args.device is not None:
        args.devices = [str(args.device)]
    devices = args.devices or default_devices(listed, os.environ)
    present = {str(index) for index, _, _ in listed}
    absent = [d for d in devices if listed and d not in present]
    if absent:
        names = ", ".join(f"{index} {name} ({kind})" for index, name, kind in listed)
        sys.exit(f"dask_stack.py: no device {', '.join(absent)} here (devices: {names})")
    workers = args.workers or max(1, len(devices))

    stack = pictures(args.images)
    rng = np.random.default_rng(0)
    known = rng.random(stack.shape) < KNOWN
    with connect(args.scheduler, workers, devices) as client:
        for address, (pid, device, name) in client.run(worker_report).items():
            print(f"worker {address}: process {pid}, VORN_VULKAN_DEVICE={device}, {name}")
        start = time.perf_counter()
        recovered = recover_stack(client, stack, known, iterations=args.iterations)
        seconds = time.perf_counter() - start
    errors = np.linalg.norm(recovered - stack, axis=(1, 2)) / np.linalg.norm(stack, axis=(1, 2))
    print(f"{len(stack)} pictures of {stack.shape[2]}x{stack.shape[1]}, {100 * (1 - KNOWN):.0f} % "
          f"of the pixels missing, recovered in {seconds:.1f} s")
    print("relative errors:", " ".join(f"{e:.1e}" for e in errors))


if __name__ == "__main__":
    main()
