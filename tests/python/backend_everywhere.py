"""A pytest plugin: vorn_gpu's scipy backend set for the whole session and every thread,
so that a test suite written for scipy.fft runs through it. At the end it prints one
line, "served " and a JSON object: how many calls of each function the backend served."""
import collections
import json

import scipy.fft

from vorn_gpu import scipy_backend

_served = collections.Counter()
_serve = scipy_backend.__ua_function__


def _counting(method, args, kwargs):
    result = _serve(method, args, kwargs)
    if result is not NotImplemented:
        _served[method.__name__] += 1
    return result


def pytest_configure(config):
    scipy_backend.__ua_function__ = _counting
    scipy.fft.set_global_backend(scipy_backend)
    scipy.fft.register_backend("scipy")


def pytest_unconfigure(config):
    print("served " + json.dumps(_served))
