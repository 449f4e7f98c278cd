"""A wheel that carries the shared library is tied to its platform: platlib, not
purelib, tagged py3-none-<platform> (the binding itself is plain Python over ctypes)."""

import glob
import os

from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel

PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vorn_gpu")
CARRIES_BINARIES = bool(glob.glob(os.path.join(PACKAGE, "libvorn_gpu_vulkan*")))


class BinaryDistribution(Distribution):
    def has_ext_modules(self):
        return CARRIES_BINARIES


class PlatformWheel(bdist_wheel):
    def get_tag(self):
        tag = super().get_tag()
        return ("py3", "none", tag[2]) if CARRIES_BINARIES else tag


setup(distclass=BinaryDistribution, cmdclass={"bdist_wheel": PlatformWheel})
