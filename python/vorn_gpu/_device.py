"""Precision and self test of the library's device."""

import ctypes

from . import _arrays, _library


def _raise_last(lib):
    code, message = _library.last_error(lib)
    raise _library.error(code if code != 0 else -1, message)


def precision():
    """Effective precision: 0 double, 1 single. Creates the device on first use."""
    lib = _library.library()
    p = lib.vg_get_precision()
    if p < 0:
        _raise_last(lib)
    return p


def set_precision(p):
    """Requests 0 (double), 1 (single) or a negative value (automatic) for later transforms.

    VORN_GPU_PRECISION in the environment overrides the request.
    """
    _library.library().vg_set_precision(_arrays.c_int(p, "precision"))


def self_test():
    """Checks the device against a host DFT; returns (description, memory_gb)."""
    lib = _library.library()
    name = ctypes.create_string_buffer(256)
    memory_gb = ctypes.c_double(0.0)
    if not lib.vg_self_test(name, len(name), ctypes.byref(memory_gb)):
        _raise_last(lib)
    return name.value.decode("utf-8", "replace"), memory_gb.value
