"""Precision and self test of the library's device."""

import ctypes

from . import _arrays, _library


def _raise_last(lib):
    code, message = _library.last_error(lib)
    raise _library.error(code if code != 0 else -1, message)


def precision():
    """The precision transforms run in: 0 double (FP64), 1 single (FP32).

    Creates the device on first use.

    Returns
    -------
    int

    Raises
    ------
    VornError
        No usable device (-40, -41; a hint names a CPU device when that is all
        there is), a forced FP64 without FP64 shaders (-54).

    Examples
    --------
    >>> import vorn_gpu
    >>> vorn_gpu.precision()            # lavapipe has FP64 shaders
    0
    """
    lib = _library.library()
    p = lib.vg_get_precision()
    if p < 0:
        _raise_last(lib)
    return p


def set_precision(p):
    """Requests a precision for later transforms.

    VORN_GPU_PRECISION in the environment overrides the request.

    Parameters
    ----------
    p : int
        0 double, 1 single, negative automatic (double where the device has FP64
        shaders).

    Raises
    ------
    ValueError
        p above 1 or beyond a 32-bit int (the library would take 2 or more as double and
        report it back unchanged).

    Examples
    --------
    >>> import vorn_gpu
    >>> vorn_gpu.set_precision(1); vorn_gpu.precision()
    1
    >>> vorn_gpu.set_precision(-1); vorn_gpu.precision()
    0
    """
    p = _arrays.c_int(p, "precision")
    if p > 1:
        raise ValueError(f"precision must be 0 (double), 1 (single) or negative (automatic), "
                         f"got {p}")
    _library.library().vg_set_precision(p)


def self_test():
    """Checks the device against a DFT computed on the host.

    Returns
    -------
    (str, float)
        The device's description, "<name> (Vulkan, FP64)" or "(Vulkan, FP32)",
        and the size of its largest device-local memory heap in GiB.

    Raises
    ------
    VornError
        No usable device (-40, -41), or a result out of tolerance (-70).

    Examples
    --------
    >>> import vorn_gpu
    >>> description, memory_gb = vorn_gpu.self_test()
    >>> description.endswith("(Vulkan, FP64)"), memory_gb > 0
    (True, True)
    """
    lib = _library.library()
    name = ctypes.create_string_buffer(256)
    memory_gb = ctypes.c_double(0.0)
    if not lib.vg_self_test(name, len(name), ctypes.byref(memory_gb)):
        _raise_last(lib)
    return name.value.decode("utf-8", "replace"), memory_gb.value
