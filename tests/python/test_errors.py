import json
import os
import subprocess
import sys

import numpy as np
import pytest

import vorn_gpu

SIZE_RULE = "size not 2^a 3^b 5^c 7^d"
ONES = np.ones((4, 4))
# The library's codes and messages; recover checks lengths on the host first and
# names the next length that would do.
REJECTED = {
    "recover nx=22 unpadded": (
        lambda: vorn_gpu.recover(np.ones((4, 22)), np.ones((4, 22), bool), 0.5, pad=None), -60,
                      "vg_fft_project: " + SIZE_RULE + " (length 22; next_fast_len(22) = 24)"),
    "project empty": (lambda: vorn_gpu.project(np.ones((0, 4)), np.ones((0, 4))), -2,
                      "vg_fft_project: bad arguments"),
    "project ny=13": (lambda: vorn_gpu.project(np.ones((13, 4)), np.ones((13, 4)), iters=1),
                      -60, "vg_fft_project: " + SIZE_RULE),
    "project iters=-1": (lambda: vorn_gpu.project(ONES, ONES, iters=-1), -2,
                         "vg_fft_project: bad arguments"),
}


@pytest.mark.parametrize("call, code, message", REJECTED.values(), ids=REJECTED.keys())
def test_rejections_raise_vorn_error_with_the_library_code(call, code, message):
    with pytest.raises(vorn_gpu.VornError) as info:
        call()
    assert (info.value.code, info.value.message) == (code, message)


CHILD = """
import json, numpy, vorn_gpu
try:
    {call}
    print(json.dumps(None))
except vorn_gpu.VornError as e:
    print(json.dumps([e.code, e.message, e.hint]))
"""
# Device failures need a fresh process: the device is created once per process.
# The binding's hint names the CPU device when it is all the automatic choice found, and
# every device when the one chosen cannot be used.
CPU_HINT = ("a CPU Vulkan implementation is present (llvmpipe {}): select it with "
            "VORN_VULKAN_DEVICE=0 in the environment, or --device 0 on the command line")
# The library's own refusal names the CPU device too.
NO_GPU = ("No suitable Vulkan GPU; #0 llvmpipe {}: CPU device, used only when chosen with "
          "VORN_VULKAN_DEVICE=0")
DEVICE_FAILURES = {
    "CPU device not chosen automatically": (
        {"VORN_VULKAN_DEVICE": None}, "vorn_gpu.precision()", -41, NO_GPU, CPU_HINT),
    "CPU device not chosen for a transform": (
        {"VORN_VULKAN_DEVICE": None}, "vorn_gpu.fft2(numpy.ones((4, 4)))", -41, NO_GPU, CPU_HINT),
    "device index out of range": (
        {"VORN_VULKAN_DEVICE": "7"}, "vorn_gpu.self_test()", -40,
        "VORN_VULKAN_DEVICE index out of range", "the Vulkan devices here: #0 llvmpipe {}: CPU"),
    "FP64 forced without FP64 shaders": (
        {"VORN_VULKAN_NO_FP64": "1", "VORN_GPU_PRECISION": "fp64"},
        "vorn_gpu.fft2(numpy.ones((4, 4)))", -54,
        "GPU without FP64 shader support (shaderFloat64): use FP32", None),
}


@pytest.mark.parametrize("changes, call, code, message, hint", DEVICE_FAILURES.values(),
                         ids=DEVICE_FAILURES.keys())
def test_device_failures_raise_vorn_error(changes, call, code, message, hint):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(vorn_gpu.__file__))
    for key, value in changes.items():
        env.pop(key, None)
        if value is not None:
            env[key] = value
    out = subprocess.run([sys.executable, "-c", CHILD.format(call=call)], env=env,
                         capture_output=True, text=True, timeout=300, check=True).stdout
    got_code, got_message, got_hint = json.loads(out)
    assert got_code == code
    assert matches(got_message, message)
    assert got_hint is None if hint is None else matches(got_hint, hint)


def matches(got, expected):
    """Whether got is expected, where "{}" stands for the driver's version after its name."""
    if "{}" not in expected:
        return got == expected
    prefix, suffix = expected.split("{}")
    return got.startswith(prefix) and got.endswith(suffix)
