"""Transform lengths."""

import operator

from . import _arrays, _library
from ._errors import VornError


def supported(n):
    """Whether the device can transform an axis of length n (1 or 2^a 3^b 5^c 7^d).

    Parameters
    ----------
    n : int

    Returns
    -------
    bool
        False for n < 1 and for lengths beyond a 32-bit int.

    Raises
    ------
    TypeError
        A non-integer n.
    LibraryNotFoundError
        The library cannot be loaded (it answers the question).

    Examples
    --------
    >>> import vorn_gpu
    >>> vorn_gpu.supported(480), vorn_gpu.supported(509)
    (True, False)
    """
    n = operator.index(n)
    if not 0 < n <= _arrays.INT_MAX:
        return False
    return bool(_library.library().vg_fft_supported(n))


def next_fast_len(n):
    """The smallest length >= n the device transforms: 2^a 3^b 5^c 7^d.

    Parameters
    ----------
    n : int
        At least 0.

    Returns
    -------
    int
        1 for n <= 1.

    Raises
    ------
    ValueError
        A negative n.
    TypeError
        A non-integer n.

    Examples
    --------
    >>> import vorn_gpu
    >>> vorn_gpu.next_fast_len(509), vorn_gpu.next_fast_len(303), vorn_gpu.next_fast_len(384)
    (512, 315, 384)
    """
    n = operator.index(n)
    if n < 0:
        raise ValueError(f"next_fast_len needs n >= 0, got {n}")
    if n <= 1:
        return 1
    best = 1 << (n - 1).bit_length()
    # For each odd part 3^b 5^c 7^d below the best so far, the smallest power of
    # two that lifts it to n or more.
    p7 = 1
    while p7 < best:
        p5 = p7
        while p5 < best:
            p3 = p5
            while p3 < best:
                need = -(-n // p3)
                best = min(best, p3 << (need - 1).bit_length())
                p3 *= 3
            p5 *= 5
        p7 *= 7
    return best


SIZE_RULE = "size not 2^a 3^b 5^c 7^d"
UNSUPPORTED_SIZE = -60  # the library's code for the same refusal


def check_lengths(lengths, label):
    """Raises VornError for the first length the library cannot transform, naming next_fast_len.

    Checked on the host so that a stack of images is refused before its first transform.
    """
    for n in lengths:
        fast = next_fast_len(n)
        if fast != n:
            raise VornError(UNSUPPORTED_SIZE,
                            f"{label}: {SIZE_RULE} (length {n}; next_fast_len({n}) = {fast})")
