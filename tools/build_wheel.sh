#!/usr/bin/env bash
# Builds a wheel of the Python binding that carries the library and its probe:
#   bash tools/build_wheel.sh [BUILD_DIR [OUT_DIR]]     (default: build, dist)
# Needs no network: Debian's python3-setuptools and python3-wheel do the work.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
out=$(realpath -m "${2:-$root/dist}")
python=${PYTHON:-/usr/bin/python3}

for f in libvorn_gpu_vulkan.so.1 vorn_vulkan_probe; do
  [ -e "$build/$f" ] || { echo "build_wheel.sh: $build/$f not found (build the library first)" >&2; exit 1; }
done

# setuptools writes its build files beside the sources, so it works on a copy.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/python/." "$work/"
cp "$root/LICENSE" "$work/"
rm -rf "$work/build" "$work"/*.egg-info "$work/vorn_gpu/__pycache__"
# The library looks for its probe beside itself. With them, setup.py tags the
# wheel for this platform only.
cp -L "$build/libvorn_gpu_vulkan.so.1" "$build/vorn_vulkan_probe" "$work/vorn_gpu/"
platform=$("$python" -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))')

mkdir -p "$out"
"$python" -m pip wheel --no-build-isolation --no-deps --no-index --wheel-dir "$out" "$work" >&2
ls "$out"/vorn_gpu-*-py3-none-"$platform".whl
