#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   bash tools/bootstrap.sh main   install, build, run the self test through the probe and the demo
#   bash tools/bootstrap.sh test   install, build, run the whole test suite
#   bash tools/bootstrap.sh sanitize   the suite again under AddressSanitizer + UBSan
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libvulkan-dev libvulkan1
          mesa-vulkan-drivers glslang-tools spirv-tools vulkan-validationlayers
          libfftw3-dev libstb-dev python3 python3-numpy python3-pytest python3-matplotlib)
LVP_ICD=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
JOBS=$(nproc)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

build() {  # build <dir> [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$JOBS"
}

# On a machine whose only Vulkan device is a CPU implementation (lavapipe), the
# automatic choice refuses it; select it explicitly.
select_cpu_device_if_alone() {
  if [ -z "${VORN_VULKAN_DEVICE:-}" ] && [ -f "$LVP_ICD" ] && ! ls /dev/dri/renderD* >/dev/null 2>&1; then
    export VORN_VULKAN_DEVICE=0 VK_ICD_FILENAMES=$LVP_ICD
  fi
}

case "${1:-}" in
  main)
    install_packages
    build build -DCMAKE_BUILD_TYPE=Release
    select_cpu_device_if_alone
    ./build/vorn_vulkan_probe ./build/libvorn_gpu_vulkan.so
    if [ -x ./build/vorn_demo ]; then ./build/vorn_demo ./build/vorn_demo_out; fi
    ;;
  test)
    install_packages
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ctest --test-dir build --output-on-failure -j "$JOBS"
    ;;
  sanitize)
    install_packages
    build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=address,undefined \
          -DVORN_BUILD_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-sanitize --output-on-failure -j "$JOBS"
    ;;
  *)
    echo "usage: bash tools/bootstrap.sh main|test|sanitize" >&2
    exit 2
    ;;
esac
