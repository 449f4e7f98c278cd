"""A stack of pictures on a local Dask cluster of two worker processes gives what
the same calls give in this process."""
import logging
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from conftest import band_limited

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture
def dask_stack(monkeypatch):
    """The example module, importable by this process and by the workers it starts."""
    path = os.pathsep.join(p for p in (str(EXAMPLES), os.environ.get("PYTHONPATH")) if p)
    monkeypatch.setenv("PYTHONPATH", path)
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import dask_stack
    return dask_stack


def test_two_worker_processes_match_the_sequential_run(dask_stack, monkeypatch):
    from distributed import Client, LocalCluster
    stack = np.stack([band_limited((32, 40), 0.3, seed=i)[0] for i in range(6)])
    known = np.random.default_rng(1).random(stack.shape) < 0.4
    want = np.stack([dask_stack.recover_one(s, k, 0.3, 30) for s, k in zip(stack, known)])
    # Without the plugin the workers would refuse the CPU device; it picks one for each.
    monkeypatch.delenv("VORN_VULKAN_DEVICE")

    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        client.register_worker_plugin(dask_stack.DevicePerWorker(["0"]), name="vorn-device")
        got = dask_stack.recover_stack(client, stack, known, band=0.3, iterations=30)
        reports = list(client.run(dask_stack.worker_report).values())

    np.testing.assert_array_equal(got, want)
    pids = {pid for pid, _, _ in reports}
    assert len(pids) == 2 and os.getpid() not in pids
    assert all(device == "0" and name.endswith("(Vulkan, FP64)") for _, device, name in reports)


GPU, CPU = (0, "a GPU", "discrete GPU"), (1, "llvmpipe", "CPU")


@pytest.mark.parametrize("listed, environment, want", [
    ([GPU, CPU], {}, ["0"]),  # the GPUs only
    ([CPU], {}, ["1"]),  # no GPU: the CPU device
    ([GPU, CPU], {"VORN_VULKAN_DEVICE": "1"}, ["1"]),  # the environment's choice
    ([], {}, []),  # nothing listed: the environment decides in each worker
])
def test_workers_take_the_devices_present(dask_stack, listed, environment, want):
    assert dask_stack.default_devices(listed, environment) == want


def test_the_example_runs_as_written_on_a_one_device_machine(tmp_path):
    """No device option: one worker on the one (CPU) device there is."""
    env = {k: v for k, v in os.environ.items() if k != "VORN_VULKAN_DEVICE"}
    result = subprocess.run([sys.executable, EXAMPLES / "dask_stack.py", "--images", "2",
                             "--iterations", "10"], env=env, cwd=tmp_path, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    workers = [line for line in result.stdout.splitlines() if line.startswith("worker ")]
    assert len(workers) == 1 and "VORN_VULKAN_DEVICE=0, llvmpipe" in workers[0]
    assert "2 pictures of 256x256" in result.stdout
