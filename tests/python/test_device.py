import vorn_gpu


def test_self_test_names_the_device_and_its_precision(precision):
    description, memory_gb = vorn_gpu.self_test()
    assert description.endswith("(Vulkan, FP64)" if precision == 0 else "(Vulkan, FP32)")
    assert len(description) > len(" (Vulkan, FP64)") and memory_gb > 0


def test_requested_precision_is_reported_back(precision):
    assert vorn_gpu.precision() == precision
    vorn_gpu.set_precision(-1)
    assert vorn_gpu.precision() == 0  # automatic: lavapipe has FP64 shaders
