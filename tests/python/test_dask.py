"""A stack of pictures on a local Dask cluster of two worker processes gives what
the same calls give in this process."""
import logging
import os
import pathlib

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
