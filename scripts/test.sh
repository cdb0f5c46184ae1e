#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh          the 32-bit layer in build-layer32/, then the plain build in build/ (whose
#                            tests of the installed layers install both widths)
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh tsan     ThreadSanitizer in build-tsan/
#   scripts/test.sh layer32  only the 32-bit layer (the deliverable), its tests under qemu
# CMAKE_BUILD_PARALLEL_LEVEL (and CTEST_PARALLEL_LEVEL) set how many jobs; default: every core.
# Every stage runs even when an earlier one fails; the script then ends with a summary of each
# stage's result and a non-zero status.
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

# Jobs: CMake's own CMAKE_BUILD_PARALLEL_LEVEL for the builds and ctest's CTEST_PARALLEL_LEVEL for
# the tests when they are set (no -j of ours then; ctest without CTEST_PARALLEL_LEVEL runs as many
# tests at once as CMAKE_BUILD_PARALLEL_LEVEL builds), else every core.
build_jobs=(-j "$(nproc)")
test_jobs=(-j "$(nproc)")
if [[ -n ${CMAKE_BUILD_PARALLEL_LEVEL:-} ]]; then
  build_jobs=()
  test_jobs=(-j "$CMAKE_BUILD_PARALLEL_LEVEL")
fi
if [[ -n ${CTEST_PARALLEL_LEVEL:-} ]]; then
  test_jobs=()
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
# The daemon's orderly exit runs LeakSanitizer's check; glibc's own per-thread buffers are not
# the daemon's leaks (see tests/lsan.supp).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Test builds keep line tables only (-g1): enough for every stack trace, at a fraction of the
# compile time of full debug information. The core library and the test programs are compiled
# as unity builds (see VZ_UNITY_BUILD in CMakeLists.txt).
build_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
             -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

# Runs ctest in the build directory, keeping its output in ctest.log there for the summary.
run_ctest() {
  ctest --test-dir "$1" "${test_jobs[@]}" --output-on-failure --timeout 300 2>&1 | tee "$1/ctest.log"
}

# The daemon, its tests and the layer's native build.
native_stage() {
  cmake -S . -B "$build_dir" "${build_flags[@]}" -DVZ_UNITY_BUILD=ON -DVZ_SANITIZE="$sanitize" -DBUILD_TESTING=ON \
    >/dev/null &&
    cmake --build "$build_dir" "${build_jobs[@]}" &&
    run_ctest "$build_dir"
}

# The 32-bit layer: libVkLayer_dizizored_latency_i386.so, built on its own with -m32, and
# its tests run under qemu-i386-static.
layer32_stage() {
  cmake -S layer -B build-layer32 --toolchain "$PWD/layer/cmake/i386-linux-gnu.cmake" \
    "${build_flags[@]}" -DBUILD_TESTING=ON >/dev/null &&
    cmake --build build-layer32 "${build_jobs[@]}" &&
    run_ctest build-layer32
}

summary=()
failed=0
# Runs a stage in a build directory and notes its result: the test counts ctest printed, or
# where it stopped.
stage() {
  local name=$1 dir=$2 status=0
  shift 2
  rm -f "$dir/ctest.log"
  "$@" || status=$?
  local result
  if ((status == 0)); then
    result="passed"
  else
    failed=1
    result="FAILED (status $status)"
  fi
  if [[ -f $dir/ctest.log ]]; then
    result+=": $(grep -E '^[0-9]+% tests passed' "$dir/ctest.log" || echo "ctest ended early")"
    result+=$(awk '/^The following tests FAILED:/ { listed = 1; next }
                   listed && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+/, ""); printf "\n    %s", $0 }' "$dir/ctest.log")
  elif ((status != 0)); then
    result+=" before its tests ran (configure or build)"
  fi
  summary+=("$name ($dir): $result")
}

# The 32-bit layer first: the main build's install, which its tests stage, takes it from
# build-layer32/.
if [[ $mode == plain || $mode == layer32 ]]; then
  stage layer32 build-layer32 layer32_stage
fi
if [[ -n $build_dir ]]; then
  stage "$mode" "$build_dir" native_stage
fi

echo
echo "=== test results"
printf '%s\n' "${summary[@]}"
exit "$failed"
