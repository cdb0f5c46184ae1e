#!/usr/bin/env bash
# Builds the daemon and runs it in the foreground on the simulated GPU (the fake NVIDIA driver
# libraries built from tests/fakes), with its socket and state files inside build-run/run/ (no root
# paths touched). Stop it with Ctrl-C. Its build directory is its own (build-run/), so that
# scripts/test.sh, which builds build/ with other settings, never rebuilds the running binary.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build_dir=build-run
# Only what the run needs, the daemon, the two fake driver libraries of the simulated GPU and the
# 64-bit Vulkan layer, compiled the fastest way: a unity build keeping line tables only (-g1), as
# scripts/test.sh does.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DVZ_UNITY_BUILD=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target vuzazazide fake_nvml fake_nvapi dizizored_latency_layer

run_dir=$PWD/$build_dir/run
mkdir -p "$run_dir"
# The simulated GPU: one GPU at index 0 with uuid GPU-6f1e0000-0000-4000-8000-000000000000.
# VZ_FAKE_GPU_SCENARIO may name a JSON scenario describing other GPUs.
export LD_LIBRARY_PATH=$PWD/$build_dir/fakes/gpu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
# Root is always served; besides it the user who started the script, under sudo the one who ran
# sudo, so that their own clients (socat) are served too.
export DIZIZORED_DAEMON_ALLOWED_UID=${DIZIZORED_DAEMON_ALLOWED_UID:-${SUDO_UID:-$(id -u)}}
export VUZAZAZIDE_TEST_STATE_FILE=$run_dir/active-runtime.json
export VUZAZAZIDE_TEST_BOOT_STATE_FILE=$run_dir/boot-runtime.json
export VUZAZAZIDE_SAVINGS_STATE_FILE=$run_dir/energy-savings.json
export DIZIZORED_OVERLAY_STATE=$run_dir/overlay-state.txt
export DIZIZORED_LATENCY_SOCKET=$run_dir/latency.sock
# The simulated GPU as the deep-sleep watcher sees it: a desktop card on bus 0000:01:00.0 whose
# driver keeps runtime D3 off, so start-up and the end of a worker job put the persisted runtime
# back at once and idle runtimes are never parked.
export VUZAZAZIDE_TEST_RTD3_SYSFS=$run_dir/sysfs
export VUZAZAZIDE_TEST_RTD3_PROC=$run_dir/proc-nvidia
bus=0000:01:00.0
mkdir -p "$VUZAZAZIDE_TEST_RTD3_SYSFS/$bus/power" "$VUZAZAZIDE_TEST_RTD3_PROC/$bus"
echo 0x10de >"$VUZAZAZIDE_TEST_RTD3_SYSFS/$bus/vendor"
echo 0x030000 >"$VUZAZAZIDE_TEST_RTD3_SYSFS/$bus/class"
echo on >"$VUZAZAZIDE_TEST_RTD3_SYSFS/$bus/power/control"
echo active >"$VUZAZAZIDE_TEST_RTD3_SYSFS/$bus/power/runtime_status"
echo "Runtime D3 status:          Disabled by default" >"$VUZAZAZIDE_TEST_RTD3_PROC/$bus/power"
# The layers as `cmake --install` puts them (the 64-bit one, and the 32-bit one when build-layer32/
# has built it), staged in build-run/stage/ for a game to find: their
# implicit manifests through XDG_DATA_DIRS (before any installed ones), their libraries through
# LD_LIBRARY_PATH.
stage=$PWD/$build_dir/stage
rm -rf -- "$stage"
DESTDIR=$stage cmake --install "$build_dir" --component layer --prefix /usr >/dev/null
echo "run.sh: the Vulkan layers as installed are staged in $stage; a game loads the one of its width with"
printf '  XDG_DATA_DIRS=%q LD_LIBRARY_PATH=%q DIZIZORED_LATENCY_LAYER=1\n' "$stage/usr/share:/usr/local/share:/usr/share" \
  "$stage/usr/lib/x86_64-linux-gnu:$stage/usr/lib/i386-linux-gnu"
# The layer in a game looks for the daemon in the user's runtime and cache directories; this
# daemon is elsewhere, so the game is told where.
echo "run.sh: start a game with these variables to report to this daemon and show its figures in the overlay:"
printf '  DIZIZORED_LATENCY_SOCKET=%q DIZIZORED_OVERLAY_STATE=%q\n' "$DIZIZORED_LATENCY_SOCKET" "$DIZIZORED_OVERLAY_STATE"
exec "$build_dir/vuzazazide" serve --socket "$run_dir/vuzazazide.sock"
