"""The Vulkan devices present, as the index VORN_VULKAN_DEVICE takes, with their type.

The library reports only the device it chose, so the list comes from the Vulkan
loader itself, asked in a child process: a driver that crashes while its devices
are listed must not take the caller down (the library guards its own first use
the same way, with its probe).
"""

import ctypes
import json
import os
import subprocess
import sys

if sys.platform == "darwin":
    LOADER_NAMES = ("libvulkan.1.dylib", "libvulkan.dylib", "libMoltenVK.dylib")
else:
    LOADER_NAMES = ("libvulkan.so.1",)
# VkPhysicalDeviceType
TYPES = {0: "other", 1: "integrated GPU", 2: "discrete GPU", 3: "virtual GPU", 4: "CPU"}
# Offsets in VkPhysicalDeviceProperties: apiVersion, driverVersion, vendorID,
# deviceID (4 bytes each), deviceType (4), deviceName (256).
TYPE_OFFSET, NAME_OFFSET, NAME_SIZE = 16, 20, 256
PROPERTIES_BYTES = 4096  # more than the whole record on any platform


class _InstanceCreateInfo(ctypes.Structure):
    _fields_ = [("sType", ctypes.c_int), ("pNext", ctypes.c_void_p), ("flags", ctypes.c_uint32),
                ("pApplicationInfo", ctypes.c_void_p), ("enabledLayerCount", ctypes.c_uint32),
                ("ppEnabledLayerNames", ctypes.c_void_p),
                ("enabledExtensionCount", ctypes.c_uint32),
                ("ppEnabledExtensionNames", ctypes.c_void_p)]


def _open_loader():
    for name in LOADER_NAMES:
        try:
            return ctypes.CDLL(name)
        except OSError:
            continue
    return None


def _enumerate():
    """[(index, name, type name)] in the loader's order; runs in the child."""
    vk = _open_loader()
    if vk is None:
        return []
    instance = ctypes.c_void_p()
    info = _InstanceCreateInfo(sType=1)  # VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO
    if vk.vkCreateInstance(ctypes.byref(info), None, ctypes.byref(instance)) != 0:
        return []
    try:
        count = ctypes.c_uint32(0)
        vk.vkEnumeratePhysicalDevices(instance, ctypes.byref(count), None)
        handles = (ctypes.c_void_p * count.value)()
        if vk.vkEnumeratePhysicalDevices(instance, ctypes.byref(count), handles) not in (0, 5):
            return []
        found = []
        properties = ctypes.create_string_buffer(PROPERTIES_BYTES)
        for index in range(count.value):
            vk.vkGetPhysicalDeviceProperties(ctypes.c_void_p(handles[index]), properties)
            raw = properties.raw
            kind = int.from_bytes(raw[TYPE_OFFSET:TYPE_OFFSET + 4], sys.byteorder)
            name = raw[NAME_OFFSET:NAME_OFFSET + NAME_SIZE].split(b"\0", 1)[0]
            found.append((index, name.decode("utf-8", "replace"), TYPES.get(kind, "other")))
        return found
    finally:
        vk.vkDestroyInstance(instance, None)


def devices():
    """The Vulkan devices present, in the order VORN_VULKAN_DEVICE counts them.

    Returns
    -------
    list of (index, name, type)
        type is "discrete GPU", "integrated GPU", "virtual GPU", "CPU" or "other";
        the list is empty when the Vulkan loader is missing or lists nothing.

    Examples
    --------
    >>> import vorn_gpu
    >>> [kind for index, name, kind in vorn_gpu.devices()]     # on a machine without a GPU
    ['CPU']
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        child = subprocess.run([sys.executable, "-c", "from vorn_gpu import _devices; "
                                "print(__import__('json').dumps(_devices._enumerate()))"],
                               env=env, capture_output=True, text=True, timeout=60)
        return [tuple(d) for d in json.loads(child.stdout)] if child.returncode == 0 else []
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return []


def type_of(description, listed):
    """Type of the device whose self-test description is given, or "unknown"."""
    chosen = os.environ.get("VORN_VULKAN_DEVICE", "").strip()
    for index, name, kind in listed:
        if (str(index) == chosen if chosen else description.startswith(name + " (")):
            return kind
    return "unknown"


def cpu_hint(listed):
    """How to select a CPU implementation when it is all there is to choose, or None."""
    cpus = [(index, name) for index, name, kind in listed if kind == "CPU"]
    if not cpus or "VORN_VULKAN_DEVICE" in os.environ:
        return None
    index, name = cpus[0]
    return (f"a CPU Vulkan implementation is present ({name}): select it with "
            f"VORN_VULKAN_DEVICE={index} in the environment, or --device {index} on the "
            f"command line")


def listing(listed):
    """The devices present as the library's messages name them, "#0 <name>: <type>; ...",
    or None when none is listed."""
    if not listed:
        return None
    return "the Vulkan devices here: " + "; ".join(f"#{index} {name}: {kind}"
                                                   for index, name, kind in listed)
