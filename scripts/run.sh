#!/usr/bin/env bash
# Builds the daemon and runs it in the foreground on the simulated GPU (the fake NVIDIA driver
# libraries built from tests/fakes), with its socket and state files inside build-run/run/ (no root
# paths touched). Stop it with Ctrl-C. Its build directory is its own (build-run/), so that
# scripts/test.sh, which builds build/ with other settings, never rebuilds the running binary.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build_dir=build-run

# Under sudo, everything but the daemon runs as the user who ran sudo when the clone is theirs:
# build-run/ and its run directory then belong to them, so they can build more targets there
# (the layer) and remove it without sudo. Only the packages and the daemon need root. The files
# the root daemon creates in build-run/run/ are plain files in a directory of theirs, which they
# may delete; everything below it that is a directory is made here, as them.
as_builder=()
if [[ $(id -u) -eq 0 && ${SUDO_UID:-0} =~ ^[1-9][0-9]*$ && $(stat -c %u .) == "$SUDO_UID" ]]; then
  builder_entry=$(getent passwd "$SUDO_UID") || { echo "run.sh: no user with uid $SUDO_UID (SUDO_UID)" >&2; exit 1; }
  IFS=: read -r builder_name _ _ builder_gid _ builder_home _ <<<"$builder_entry"
  as_builder=(setpriv --reuid="$SUDO_UID" --regid="$builder_gid" --init-groups
              env HOME="$builder_home" USER="$builder_name" LOGNAME="$builder_name")
  # A build-run/ that an earlier run built as root cannot be built on as the user.
  for dir in "$build_dir" "$build_dir/run"; do
    if [[ -e $dir && $(stat -c %u "$dir") != "$SUDO_UID" ]]; then
      echo "run.sh: $dir/ belongs to $(stat -c %U "$dir"), not to $builder_name, who builds under sudo;" \
        "remove it once (sudo rm -rf $build_dir) and run again" >&2
      exit 1
    fi
  done
fi

# Build jobs: CMake's own CMAKE_BUILD_PARALLEL_LEVEL when it is set, else every core.
build_jobs=()
[[ -n ${CMAKE_BUILD_PARALLEL_LEVEL:-} ]] || build_jobs=(-j "$(nproc)")

# Only what the run needs, the daemon, the two fake driver libraries of the simulated GPU and the
# 64-bit Vulkan layer, compiled the fastest way: a unity build keeping line tables only (-g1), as
# scripts/test.sh does.
"${as_builder[@]}" cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DVZ_UNITY_BUILD=ON >/dev/null
"${as_builder[@]}" cmake --build "$build_dir" "${build_jobs[@]}" --target vuzazazide fake_nvml fake_nvapi dizizored_latency_layer

run_dir=$PWD/$build_dir/run
"${as_builder[@]}" mkdir -p "$run_dir"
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
"${as_builder[@]}" bash -c '
  set -e
  mkdir -p "$1/$3/power" "$2/$3"
  echo 0x10de >"$1/$3/vendor"
  echo 0x030000 >"$1/$3/class"
  echo on >"$1/$3/power/control"
  echo active >"$1/$3/power/runtime_status"
  echo "Runtime D3 status:          Disabled by default" >"$2/$3/power"' - \
  "$VUZAZAZIDE_TEST_RTD3_SYSFS" "$VUZAZAZIDE_TEST_RTD3_PROC" "$bus"
# The layers as `cmake --install` puts them (the 64-bit one, and the 32-bit one when build-layer32/
# has built it), staged in build-run/stage/ for a game to find: their
# implicit manifests through XDG_DATA_DIRS (before any installed ones), their libraries through
# LD_LIBRARY_PATH.
stage=$PWD/$build_dir/stage
"${as_builder[@]}" rm -rf -- "$stage"
"${as_builder[@]}" env DESTDIR="$stage" cmake --install "$build_dir" --component layer --prefix /usr >/dev/null
echo "run.sh: the Vulkan layers as installed are staged in $stage; a game loads the one of its width with"
printf '  XDG_DATA_DIRS=%q LD_LIBRARY_PATH=%q DIZIZORED_LATENCY_LAYER=1\n' "$stage/usr/share:/usr/local/share:/usr/share" \
  "$stage/usr/lib/x86_64-linux-gnu:$stage/usr/lib/i386-linux-gnu"
# The layer in a game looks for the daemon in the user's runtime and cache directories; this
# daemon is elsewhere, so the game is told where.
echo "run.sh: start a game with these variables to report to this daemon and show its figures in the overlay:"
printf '  DIZIZORED_LATENCY_SOCKET=%q DIZIZORED_OVERLAY_STATE=%q\n' "$DIZIZORED_LATENCY_SOCKET" "$DIZIZORED_OVERLAY_STATE"
exec "$build_dir/vuzazazide" serve --socket "$run_dir/vuzazazide.sock"
