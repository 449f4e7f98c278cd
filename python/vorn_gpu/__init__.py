"""vorn_gpu: 2-D FFTs and alternating projections on a Vulkan device.

Arrays follow numpy's conventions: images of shape (ny, nx), C order, the last
axis the fast one, further axes a stack of images. Results are new arrays
(complex128, float64 from irfft2) unless out= is given.
"""

from . import scipy_backend
from ._device import precision, self_test, set_precision
from ._devices import devices
from ._errors import LibraryNotFoundError, VornError
from ._fft import fft2, ifft2
from ._project import project
from ._real import irfft2, irfftn, rfft2, rfftn
from ._recover import Recovery, band_window, recover
from ._sizes import next_fast_len, supported
from ._version import __version__

__all__ = [
    "LibraryNotFoundError", "Recovery", "VornError", "band_window", "devices", "fft2", "ifft2",
    "irfft2", "irfftn", "next_fast_len", "precision", "project", "recover", "rfft2", "rfftn",
    "scipy_backend", "self_test", "set_precision", "supported", "__version__",
]
