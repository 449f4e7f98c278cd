#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   bash tools/bootstrap.sh main   install, build, run the self test through the probe and the demo
#   bash tools/bootstrap.sh test   install, build, run the whole test suite
#   bash tools/bootstrap.sh sanitize   the suite again under AddressSanitizer + UBSan
#   bash tools/bootstrap.sh tsan       the threads tests under ThreadSanitizer
#   bash tools/bootstrap.sh validate   the lavapipe tests under the Vulkan validation layer, and
#                                      small transforms under its GPU-assisted checks
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libvulkan-dev libvulkan1
          mesa-vulkan-drivers glslang-tools glslang-dev spirv-tools vulkan-validationlayers
          libfftw3-dev libstb-dev python3 python3-numpy python3-pytest python3-matplotlib
          python3-setuptools python3-wheel python3-venv python3-scipy python3-skimage
          python3-pil python3-dask python3-distributed python3-tqdm valgrind)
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

configure() {  # configure <dir> [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
}

build() {  # build <dir> [cmake args...]
  configure "$@"
  cmake --build "$1" -j "$JOBS"
}

# On a machine whose only Vulkan device is a CPU implementation (lavapipe), the
# automatic choice refuses it; select it explicitly. The driver manifest is the
# build's VORN_LAVAPIPE_ICD, the one the tests use.
select_cpu_device_if_alone() {  # select_cpu_device_if_alone <build dir>
  local icd
  icd=$(sed -n 's/^VORN_LAVAPIPE_ICD:FILEPATH=//p' "$1/CMakeCache.txt")
  if [ -z "${VORN_VULKAN_DEVICE:-}" ] && [ -f "$icd" ] && ! ls /dev/dri/renderD* >/dev/null 2>&1; then
    export VORN_VULKAN_DEVICE=0 VK_ICD_FILENAMES=$icd VK_DRIVER_FILES=$icd
  fi
}

# Runs the ctest selection under the validation layer as exported; fails on a
# failed test or on any line of the log that matches the pattern.
validated() {  # validated <log> <pattern> <ctest selection...>
  local log=$1 pattern=$2; shift 2
  if ! ctest --test-dir build "$@" -j "$JOBS" -V >"$log" 2>&1; then
    grep -E '\*\*\*Failed|Failure' "$log" | head -50
    exit 1
  fi
  if grep -E "$pattern" "$log"; then
    echo "validation messages above (full log: $log)" >&2
    exit 1
  fi
  echo "$log: $(grep -E 'tests passed, ' "$log" | tail -1), no validation message"
}

case "${1:-}" in
  main)
    install_packages
    # Just what the main job runs: the library, its probe and the demo.
    configure build -DCMAKE_BUILD_TYPE=Release
    targets=(vorn_gpu_vulkan vorn_vulkan_probe)
    if ninja -C build -t targets all | grep '^vorn_demo:' >/dev/null; then targets+=(vorn_demo); fi
    cmake --build build -j "$JOBS" --target "${targets[@]}"
    select_cpu_device_if_alone build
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
    # The driver keeps some allocations for the life of the process (the device
    # is never destroyed); only its library is suppressed. intercept_tls_get_addr=0
    # avoids a LeakSanitizer crash on thread-locals of dlopen()ed libraries.
    ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 \
    LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan.supp \
    UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-sanitize --output-on-failure -j "$JOBS"
    ;;
  tsan)
    install_packages
    build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=thread \
          -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_EXAMPLES=OFF
    ctest --test-dir build-tsan -R '^Threads\.|^DeviceLoss\.WhileAnother' --output-on-failure
    ;;
  validate)
    install_packages
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    # Synchronization validation as well; any message of the layer fails the
    # run, and so does a layer that the library's instance did not load.
    export VORN_VULKAN_VALIDATION=1
    export VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT
    select_cpu_device_if_alone build
    probe_log=$(VK_LOADER_DEBUG=layer ./build/vorn_vulkan_probe ./build/libvorn_gpu_vulkan.so 2>&1)
    if ! grep -q 'Insert instance layer "VK_LAYER_KHRONOS_validation"' <<<"$probe_log"; then
      echo "the validation layer was not loaded" >&2
      exit 1
    fi
    validated build/validation.log "Validation (Error|Warning)|VUID-|SYNC-HAZARD" -L lavapipe
    # GPU-assisted validation checks every access through a buffer device
    # address, which synchronization validation cannot see: small shapes on
    # both pass paths, each a workgroup or a few.
    export VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_EXT
    shapes='Shapes/Fft2dAccuracy.MatchesFftw/(1x8|4x1|3x5|7x4|16x25|12x10|27x32|128x98)_fp(64|32)_'
    for passes in tiles radix; do
      VORN_GPU_FFT_PASSES=$passes validated build/validation_gpu_assisted_$passes.log \
        "Validation (Error|Warning)|VUID-|out of bounds" -R "$shapes"
    done
    # Real transforms and the real projection loop read mirrored elements and
    # a wider half spectrum's unused columns; their cases name their own path.
    real='Stacks/RealMatchesFftw.ThereAndBack/(8x4x1|12x10x2|48x64x7)_fp(64|32)_(gpu_)?tiles( |$)'
    real+='|Shapes/Project.MatchesHostModel/(12x10|512x12)_fp64_tiles_real( |$)'
    validated build/validation_gpu_assisted_real.log \
      "Validation (Error|Warning)|VUID-|out of bounds" -R "$real"
    ;;
  *)
    echo "usage: bash tools/bootstrap.sh main|test|sanitize|tsan|validate" >&2
    exit 2
    ;;
esac
