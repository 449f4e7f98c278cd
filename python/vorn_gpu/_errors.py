"""Exceptions of the binding."""


class VornError(RuntimeError):
    """A non-zero code from libvorn_gpu_vulkan, with the library's message.

    Negative codes are the library's own conditions (-2 bad arguments, -60
    unsupported size, -40/-41 no usable Vulkan device, -54 no FP64, -70 self
    test failed); 3000 + |VkResult| is a failed Vulkan call.

    Attributes: code, message (the library's own text) and hint (advice of the
    binding, such as how to select a CPU device, or None), which str() adds on a
    line of its own.
    """

    def __init__(self, code, message, hint=None):
        super().__init__(f"[{code}] {message}" + (f"\n{hint}" if hint else ""))
        self.code = code
        self.message = message
        self.hint = hint


class LibraryNotFoundError(OSError):
    """libvorn_gpu_vulkan could not be loaded from any of the tried places."""


class CommandError(Exception):
    """A failure of a command-line command, reported in one line without a traceback."""
