"""Finding, loading and declaring libvorn_gpu_vulkan.

Search order: the file named by VORN_GPU_LIBRARY (used alone when set), the
package directory and the directory that holds it, then the system library
path. The library is loaded once, on first use.
"""

import ctypes
import ctypes.util
import os
import sys
import threading

from ._errors import LibraryNotFoundError, VornError

ENV_VAR = "VORN_GPU_LIBRARY"
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
if sys.platform == "darwin":
    FILE_NAMES = ("libvorn_gpu_vulkan.1.dylib", "libvorn_gpu_vulkan.dylib")
else:
    FILE_NAMES = ("libvorn_gpu_vulkan.so.1", "libvorn_gpu_vulkan.so")
SYSTEM_NAME = "vorn_gpu_vulkan"

_c_int = ctypes.c_int
_ptr = ctypes.c_void_p
_PROTOTYPES = {
    "vg_abi_version": (_c_int, []),
    "vg_last_error": (_c_int, [ctypes.c_char_p, _c_int]),
    "vg_set_precision": (None, [_c_int]),
    "vg_get_precision": (_c_int, []),
    "vg_fft_supported": (_c_int, [_c_int]),
    "vg_fft2d": (_c_int, [_c_int, _c_int, _c_int, _ptr]),
    "vg_fft2d_many": (_c_int, [_c_int, _c_int, _c_int, _c_int, _ptr]),
    "vg_rfft2d": (_c_int, [_c_int, _c_int, _c_int, _ptr, _ptr]),
    "vg_irfft2d": (_c_int, [_c_int, _c_int, _c_int, _ptr, _ptr]),
    "vg_fft_project": (_c_int, [_c_int, _c_int, _c_int, _c_int, _ptr, _ptr, _ptr, _ptr]),
    "vg_self_test": (_c_int, [ctypes.c_char_p, _c_int, ctypes.POINTER(ctypes.c_double)]),
}

_lock = threading.Lock()
_loaded = None


def candidates():
    """Paths and names to try, in order."""
    explicit = os.environ.get(ENV_VAR)
    if explicit:
        return [explicit]
    found = []
    for folder in (PACKAGE_DIR, os.path.dirname(PACKAGE_DIR)):
        found += [os.path.join(folder, name) for name in FILE_NAMES]
    system = ctypes.util.find_library(SYSTEM_NAME)
    if system:
        found.append(system)
    found.append(FILE_NAMES[0])  # plain name: the dynamic loader's own search
    return found


def _declare(lib):
    for name, (restype, argtypes) in _PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    version = lib.vg_abi_version()
    if version != 1:
        raise LibraryNotFoundError(f"{lib._name}: interface version {version}, expected 1")
    return lib


def open_library():
    """Loads the first loadable candidate; raises LibraryNotFoundError listing every attempt."""
    tried = []
    for path in candidates():
        if os.path.sep in path and not os.path.exists(path):
            tried.append(f"  {path}: no such file")
            continue
        try:
            return _declare(ctypes.CDLL(path))
        except (OSError, AttributeError) as exc:
            tried.append(f"  {path}: {exc}")
    hint = f"set {ENV_VAR} to the path of libvorn_gpu_vulkan"
    raise LibraryNotFoundError("libvorn_gpu_vulkan not found; tried:\n" + "\n".join(tried)
                               + f"\n({hint})")


def library():
    """The loaded library, loading it on first use."""
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = open_library()
        return _loaded


def last_error(lib):
    """(code, message) of the calling thread's last failure."""
    buf = ctypes.create_string_buffer(1024)
    code = lib.vg_last_error(buf, len(buf))
    return code, buf.value.decode("utf-8", "replace")


NO_DEVICE = -40  # no usable Vulkan, or VORN_VULKAN_DEVICE out of range
NO_GPU = -41  # the automatic choice found no device it prefers, or the chosen one is unfit


def error(code, message):
    """The VornError for a library failure. When the device chosen with VORN_VULKAN_DEVICE
    cannot be used, its hint names the devices there are; when no GPU was chosen
    automatically and a CPU implementation is there, it says how to select that one."""
    hint = None
    if code in (NO_DEVICE, NO_GPU):
        from . import _devices
        if "VORN_VULKAN_DEVICE" in os.environ:
            hint = _devices.listing(_devices.devices())
        elif code == NO_GPU:
            hint = _devices.cpu_hint(_devices.devices())
    return VornError(code, message, hint)


def check(lib, code):
    """Raises VornError for a non-zero return code, with the library's message."""
    if code != 0:
        _, message = last_error(lib)
        raise error(code, message)
