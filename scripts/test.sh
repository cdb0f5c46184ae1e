#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh          plain build in build/, then the 32-bit layer in build-layer32/
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh tsan     ThreadSanitizer in build-tsan/
#   scripts/test.sh layer32  only the 32-bit layer (the deliverable), its tests under qemu
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-plain}
case "$mode" in
  plain) build_dir=build; sanitize="" ;;
  asan) build_dir=build-asan; sanitize=address ;;
  tsan) build_dir=build-tsan; sanitize=thread ;;
  layer32) build_dir="" ;;
  *) echo "usage: scripts/test.sh [plain|asan|tsan|layer32]" >&2; exit 2 ;;
esac

scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Test builds keep line tables only (-g1): enough for every stack trace, at a fraction of the
# compile time of full debug information. The core library and the test programs are compiled
# as unity builds (see VZ_UNITY_BUILD in CMakeLists.txt).
build_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
             -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

if [[ -n $build_dir ]]; then
  cmake -S . -B "$build_dir" "${build_flags[@]}" -DVZ_UNITY_BUILD=ON -DVZ_SANITIZE="$sanitize" -DBUILD_TESTING=ON \
    >/dev/null
  cmake --build "$build_dir" -j "$jobs"
  ctest --test-dir "$build_dir" -j "$jobs" --output-on-failure --timeout 300
fi

# The layer as it ships: libVkLayer_dizizored_latency_i386.so, built on its own with -m32, and
# its tests run under qemu-i386-static.
if [[ $mode == plain || $mode == layer32 ]]; then
  cmake -S layer -B build-layer32 --toolchain "$PWD/layer/cmake/i386-linux-gnu.cmake" \
    "${build_flags[@]}" -DBUILD_TESTING=ON >/dev/null
  cmake --build build-layer32 -j "$jobs"
  ctest --test-dir build-layer32 -j "$jobs" --output-on-failure --timeout 300
fi
