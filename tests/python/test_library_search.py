import ctypes.util
import os
import re

import pytest

import vorn_gpu
from vorn_gpu import LibraryNotFoundError, _library

BUILT = os.environ["VORN_GPU_LIBRARY"]


@pytest.fixture
def package_dir(tmp_path, monkeypatch):
    """Moves the package's own directory to an empty temporary place."""
    folder = tmp_path / "site" / "vorn_gpu"
    folder.mkdir(parents=True)
    monkeypatch.setattr(_library, "PACKAGE_DIR", str(folder))
    return folder


def test_explicit_path_is_used_alone(package_dir, monkeypatch):
    (package_dir / _library.FILE_NAMES[0]).symlink_to(BUILT)
    missing = str(package_dir / "nowhere" / "libvorn_gpu_vulkan.so.1")
    monkeypatch.setenv(_library.ENV_VAR, missing)
    with pytest.raises(LibraryNotFoundError) as info:
        _library.open_library()
    assert missing in str(info.value) and _library.ENV_VAR in str(info.value)


@pytest.mark.parametrize("folder", ["package", "beside package"])
def test_copy_beside_the_package_is_found(package_dir, monkeypatch, folder):
    target = package_dir if folder == "package" else package_dir.parent
    (target / _library.FILE_NAMES[0]).symlink_to(BUILT)
    monkeypatch.delenv(_library.ENV_VAR)
    lib = _library.open_library()
    assert lib._name == str(target / _library.FILE_NAMES[0])
    assert lib.vg_abi_version() == 1


def test_failure_lists_every_place_tried(package_dir, monkeypatch):
    monkeypatch.delenv(_library.ENV_VAR)
    monkeypatch.setattr(_library, "FILE_NAMES", ("libvorn_gpu_vulkan_absent.so.1",))
    monkeypatch.setattr(ctypes.util, "find_library", lambda name: None)
    with pytest.raises(LibraryNotFoundError) as info:
        _library.open_library()
    text = str(info.value)
    for place in (package_dir, package_dir.parent):
        assert str(place / "libvorn_gpu_vulkan_absent.so.1") in text
    assert "\n  libvorn_gpu_vulkan_absent.so.1:" in text


def test_the_package_has_the_librarys_version():
    """The package's version follows the library's, whose file name carries it."""
    name = os.path.basename(os.path.realpath(BUILT))
    assert re.search(r"\d+\.\d+\.\d+", name).group() == vorn_gpu.__version__
