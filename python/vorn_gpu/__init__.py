"""vorn_gpu: 2-D complex FFTs and alternating projections on a Vulkan device.

Arrays follow numpy's conventions: shape (ny, nx), C order, the last axis the
fast one. Results are new complex128 arrays unless out= is given.
"""

from ._device import precision, self_test, set_precision
from ._errors import LibraryNotFoundError, VornError
from ._fft import fft2, ifft2
from ._project import project
from ._sizes import next_fast_len, supported

__version__ = "1.0.0"
__all__ = [
    "LibraryNotFoundError", "VornError", "fft2", "ifft2", "next_fast_len", "precision",
    "project", "self_test", "set_precision", "supported",
]
