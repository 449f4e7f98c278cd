import bisect

import vorn_gpu


def is_7_smooth(n):
    for p in (2, 3, 5, 7):
        while n % p == 0:
            n //= p
    return n == 1


SMOOTH = [m for m in range(1, 11000) if is_7_smooth(m)]


def test_next_fast_len_matches_brute_force():
    for n in range(0, 10001):
        assert vorn_gpu.next_fast_len(n) == SMOOTH[bisect.bisect_left(SMOOTH, max(n, 1))], n


def test_supported_follows_the_size_rule():
    for n in range(-5, 3000):
        assert vorn_gpu.supported(n) == (n >= 1 and is_7_smooth(n)), n
    assert vorn_gpu.supported(2**30) and not vorn_gpu.supported(2**31)
