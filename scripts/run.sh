#!/usr/bin/env bash
# Builds the daemon and runs it in the foreground with its socket and state files inside
# build/run/ (no root paths touched). Stop it with Ctrl-C.
#   scripts/run.sh                   on this machine's NVIDIA driver
#   scripts/run.sh --simulated-gpu   on the fake driver libraries of the tests (one simulated
#                                    GPU, uuid GPU-6f1e0000-0000-4000-8000-000000000000)
set -euo pipefail
cd "$(dirname "$0")/.."

simulated=false
case "${1:-}" in
  "") ;;
  --simulated-gpu) simulated=true ;;
  *) echo "usage: scripts/run.sh [--simulated-gpu]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
targets=(vuzazazide)
$simulated && targets+=(fake_drivers)
cmake --build build -j "$(nproc)" --target "${targets[@]}"
if $simulated; then
  export LD_LIBRARY_PATH=$PWD/build/fakes/gpu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi

run_dir=$PWD/build/run
mkdir -p "$run_dir"
export DIZIZORED_DAEMON_ALLOWED_UID=${DIZIZORED_DAEMON_ALLOWED_UID:-$(id -u)}
export VUZAZAZIDE_TEST_STATE_FILE=$run_dir/active-runtime.json
export VUZAZAZIDE_TEST_BOOT_STATE_FILE=$run_dir/boot-runtime.json
export VUZAZAZIDE_SAVINGS_STATE_FILE=$run_dir/energy-savings.json
export DIZIZORED_OVERLAY_STATE=$run_dir/overlay-state.txt
export DIZIZORED_LATENCY_SOCKET=$run_dir/latency.sock
export VUZAZAZIDE_TEST_RTD3_SYSFS=$run_dir/sysfs
export VUZAZAZIDE_TEST_RTD3_PROC=$run_dir/proc-nvidia
exec build/vuzazazide serve --socket "$run_dir/vuzazazide.sock"
