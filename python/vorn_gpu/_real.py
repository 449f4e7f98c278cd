"""2-D transforms of real arrays with numpy.fft's conventions: rfft2, irfft2, rfftn, irfftn.

The last axis given is the halved one, as in numpy: a real image of ny x nx has the
half spectrum ny x (nx // 2 + 1). Lengths the library transforms go through its real
transforms, a stack in one call; other lengths take the chirp-z path as a complex
transform: forward the real stack transformed as complex and its half kept, inverse
the half spectrum extended to the full Hermitian one and the real part kept.
"""

import numpy as np

from . import _arrays, _chirp, _fft, _library, _sizes

# numpy 2 refuses complex input to its real transforms; numpy 1 drops the imaginary
# part with a ComplexWarning (which the conversion to float64 gives here too).
_NUMPY_REFUSES_COMPLEX = int(np.__version__.split(".")[0]) >= 2


def _direct(nx, ny):
    return _sizes.next_fast_len(nx) == nx and _sizes.next_fast_len(ny) == ny


def _forward_stack(nx, ny):
    """A function from a C-contiguous (count, ny, nx) float64 stack to its half spectra,
    written into a C-contiguous (count, ny, nx // 2 + 1) complex128 array; unscaled."""
    if _direct(nx, ny):
        lib = _library.library()

        def direct(real, half):
            count = _arrays.c_int(len(real), "stack count")
            _library.check(lib, lib.vg_rfft2d(nx, ny, count, real.ctypes.data, half.ctypes.data))
        return direct
    transform = _chirp.stack_transform(nx, ny, False)

    def via_complex(real, half):
        full = real.astype(np.complex128)
        transform(full)
        half[...] = full[..., :nx // 2 + 1]
    return via_complex


def _inverse_stack(nx, ny):
    """A function from C-contiguous (count, ny, nx // 2 + 1) complex128 half spectra to
    their real arrays, written into a C-contiguous (count, ny, nx) float64 array; scaled
    by 1 / (nx ny)."""
    if _direct(nx, ny):
        lib = _library.library()

        def direct(half, real):
            count = _arrays.c_int(len(half), "stack count")
            _library.check(lib, lib.vg_irfft2d(nx, ny, count, half.ctypes.data, real.ctypes.data))
        return direct
    transform = _chirp.stack_transform(nx, ny, True)
    kept = nx // 2 + 1
    mirrored = nx - kept  # columns kept + i hold the conjugates of columns nx - kept - i
    flipped_rows = -np.arange(ny) % ny

    def via_complex(half, real):
        full = np.empty(half.shape[:-1] + (nx,), np.complex128)
        full[..., :kept] = half
        full[..., kept:] = np.conj(half[:, flipped_rows, mirrored:0:-1])
        transform(full)
        # The real part drops what a real array's spectrum cannot hold, as numpy does.
        real[...] = full.real
    return via_complex


def real_forward(a, s, axes, norm, out):
    """rfftn over two axes: the real images of a to their half spectra."""
    src = np.asarray(a)
    if src.dtype.kind == "c" and _NUMPY_REFUSES_COMPLEX:
        raise TypeError(f"a real transform takes real input, got dtype {src.dtype}")
    axes, (ny, nx) = _fft.transform_arguments(src.shape, s, axes, norm, False)
    src = _fft.resized(src, axes, (ny, nx), np.float64)
    shape = list(src.shape)
    shape[axes[1]] = nx // 2 + 1
    return _run(src, axes, out, tuple(shape), np.float64, np.complex128,
                _forward_stack(nx, ny), _fft.scale(norm, False, nx * ny))


def real_inverse(a, s, axes, norm, out):
    """irfftn over two axes: half spectra to real images of the lengths s (default
    2 (m - 1) along the halved axis, m its length)."""
    src = np.asarray(a)
    axes, (ny, nx) = _fft.transform_arguments(src.shape, s, axes, norm, True, half_input=True)
    src = _fft.resized(src, axes, (ny, nx // 2 + 1))
    shape = list(src.shape)
    shape[axes[1]] = nx
    return _run(src, axes, out, tuple(shape), np.complex128, np.float64,
                _inverse_stack(nx, ny), _fft.scale(norm, True, nx * ny))


def _run(src, axes, out, shape, in_dtype, out_dtype, compute, factor):
    """Gathers src's images into one stack, computes them into out's and scales them."""
    out, src = _fft.destination(out, src, shape, out_dtype)
    sources, targets = _fft.images(src, axes), _fft.images(out, axes)
    work_in = _arrays.stack_work(sources, in_dtype)
    if not np.may_share_memory(work_in, sources):
        work_in.reshape(sources.shape)[...] = sources
    work_out = _arrays.stack_work(targets, out_dtype)
    if len(work_in):
        compute(work_in, work_out)
    _fft.finish(work_out, targets, factor)
    return out


def rfft2(a, s=None, axes=(-2, -1), norm=None, out=None):
    """2-D FFT of real input, as numpy.fft.rfft2: the half spectrum along the last axis.

    The other axes form a stack of images, transformed together by one library call.

    Parameters
    ----------
    a : array_like
        Real input, converted to float64 (never modified). Complex input is treated as
        numpy does: its imaginary part dropped with a ComplexWarning (numpy 1), or
        refused with TypeError (numpy 2).
    s : (int, int), optional
        Lengths of the two axes in the input: cropped or zero-padded at their ends.
    axes : (int, int) or None, default (-2, -1)
        The two transformed axes; the last one given is halved. None means every axis
        (the last len(s) with `s`), which must then be two.
    norm : {None, "backward", "ortho", "forward"}
        As for `fft2`.
    out : ndarray of complex128, optional
        C-contiguous, writeable, of the result's shape: the halved axis of length
        n // 2 + 1.

    Returns
    -------
    ndarray of complex128
        A new array, or `out` when given.

    Raises
    ------
    ValueError, IndexError, TypeError, VornError
        As for `fft2`.

    Notes
    -----
    Axis lengths of 2^a 3^b 5^c 7^d take the library's real transforms; others the
    chirp-z path as a complex transform of the real input, of which half is kept.

    Examples
    --------
    >>> import numpy as np, vorn_gpu
    >>> a = np.arange(6.0).reshape(2, 3)
    >>> vorn_gpu.rfft2(a).round(6)
    array([[15.+0.j      , -3.+1.732051j],
           [-9.+0.j      ,  0.+0.j      ]])
    >>> vorn_gpu.rfft2(np.ones((4, 7, 10))).shape      # a stack of four images
    (4, 7, 6)
    """
    return real_forward(a, s, axes, norm, out)


def irfft2(a, s=None, axes=(-2, -1), norm=None, out=None):
    """Inverse of `rfft2`, as numpy.fft.irfft2: half spectra to real images.

    Parameters
    ----------
    a : array_like
        Half spectra (the last axis given halved), converted to complex128 (never
        modified).
    s : (int, int), optional
        Lengths of the real output's axes. The default keeps the first axis's length
        and makes the halved one 2 (m - 1), m its length in `a`; give an odd length
        to invert an odd-length transform. The input is cropped or zero-padded to
        (s[0], s[1] // 2 + 1) first, as numpy does.
    axes : (int, int) or None, default (-2, -1)
        As for `rfft2`.
    norm : {None, "backward", "ortho", "forward"}
        As for `ifft2`.
    out : ndarray of float64, optional
        C-contiguous, writeable, of the result's shape.

    Returns
    -------
    ndarray of float64
        A new array, or `out` when given.

    Raises
    ------
    ValueError, IndexError, TypeError, VornError
        As for `fft2`; ValueError too when the default length 2 (m - 1) is 0.

    Notes
    -----
    As numpy, the imaginary parts a real image's spectrum cannot have (those of the
    first and, for an even length, the last column once the other axis is
    transformed) are ignored. Axis lengths with a prime factor above 7 take the
    chirp-z path: the full Hermitian spectrum is built on the host, transformed as
    complex, and its real part kept.

    Examples
    --------
    >>> import numpy as np, vorn_gpu
    >>> a = np.random.default_rng(0).standard_normal((4, 7))
    >>> bool(np.allclose(vorn_gpu.irfft2(vorn_gpu.rfft2(a), s=a.shape), a))
    True
    """
    return real_inverse(a, s, axes, norm, out)


def rfftn(a, s=None, axes=None, norm=None, out=None):
    """numpy.fft.rfftn over exactly two axes: `rfft2` with numpy's default of every axis.

    Parameters, returns and exceptions as for `rfft2`; with `axes` None the input must
    be 2-D (or `s` of length 2 selects the last two axes).

    Examples
    --------
    >>> import numpy as np, vorn_gpu
    >>> a = np.random.default_rng(1).standard_normal((2, 6, 5))
    >>> bool(np.allclose(vorn_gpu.rfftn(a, axes=(0, 2)), np.fft.rfftn(a, axes=(0, 2))))
    True
    """
    return real_forward(a, s, axes, norm, out)


def irfftn(a, s=None, axes=None, norm=None, out=None):
    """numpy.fft.irfftn over exactly two axes: `irfft2` with numpy's default of every axis.

    Parameters, returns and exceptions as for `irfft2`; with `axes` None the input must
    be 2-D (or `s` of length 2 selects the last two axes).

    Examples
    --------
    >>> import numpy as np, vorn_gpu
    >>> half = vorn_gpu.rfftn(np.ones((3, 5)))
    >>> vorn_gpu.irfftn(half, s=(3, 5)).round(12)
    array([[1., 1., 1., 1., 1.],
           [1., 1., 1., 1., 1.],
           [1., 1., 1., 1., 1.]])
    """
    return real_inverse(a, s, axes, norm, out)
