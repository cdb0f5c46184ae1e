#!/usr/bin/env bash
# scripts_test.sh SOURCE_DIR
# The build set-up of scripts/run.sh and scripts/test.sh, with cmake, ctest, the package
# installer and the daemon replaced by stand-ins that record who ran them and with which
# arguments:
# - with CMAKE_BUILD_PARALLEL_LEVEL set the scripts pass no -j of their own to the build, and
#   ctest runs that many tests at once unless CTEST_PARALLEL_LEVEL is set too; without them,
#   every core;
# - under sudo (root, with SUDO_UID), run.sh builds and makes its run directory as the user who
#   ran sudo when the clone is theirs, runs only the daemon as root, and refuses a build-run/ that
#   root built before. `nobody` stands in for that user. Needs root (skipped otherwise).
set -euo pipefail

source_dir=$1
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: the sudo cases need root"
  exit 77
fi

work=$(mktemp -d /tmp/vztest-scripts-XXXXXX)
trap 'rm -rf -- "$work"' EXIT
chmod 755 "$work"
cores=$(nproc)
user_uid=$(id -u nobody)
user_gid=$(id -g nobody)

failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# The stand-ins. A configure makes the build directory; a build makes the daemon, which records
# how it was started; an install (run.sh stages the layers) does nothing more than record itself.
stubs=$work/bin
mkdir -p "$stubs"
cat >"$stubs/cmake" <<'STUB'
#!/bin/sh
echo "cmake $(id -u) $*" >>"$VZTEST_LOG"
case $1 in
  -S) mkdir -p "$4" ;;
  --build) printf '#!/bin/sh\necho "daemon $(id -u) $*" >>"$VZTEST_LOG"\n' >"$2/vuzazazide"; chmod 755 "$2/vuzazazide" ;;
esac
STUB
cat >"$stubs/ctest" <<'STUB'
#!/bin/sh
echo "ctest $(id -u) $*" >>"$VZTEST_LOG"
echo "100% tests passed, 0 tests failed out of 1"
STUB
chmod 755 "$stubs/cmake" "$stubs/ctest"

# A clone holding the scripts under test and a package installer that has nothing to do.
# new_clone OWNER
new_clone() {
  rm -rf -- "$work/clone"
  mkdir -p "$work/clone/scripts"
  cp "$source_dir/scripts/run.sh" "$source_dir/scripts/test.sh" "$work/clone/scripts/"
  printf '#!/bin/sh\nexit 0\n' >"$work/clone/scripts/install-deps.sh"
  chmod 755 "$work/clone/scripts/"*
  chown -R "$1" "$work/clone"
}

# run_script SCRIPT 'VARIABLE=VALUE...' [ARGUMENT...]: runs the script of the clone with a fresh
# log, in an environment without the settings under test except those given; its status in
# $status.
log=$work/log
run_script() {
  local script=$1 settings
  read -r -a settings <<<"$2"
  shift 2
  : >"$log"
  chmod 666 "$log"
  status=0
  env -u CMAKE_BUILD_PARALLEL_LEVEL -u CTEST_PARALLEL_LEVEL -u SUDO_UID -u SUDO_GID -u SUDO_USER \
    PATH="$stubs:$PATH" VZTEST_LOG="$log" "${settings[@]}" "$work/clone/scripts/$script" "$@" \
    >"$work/out" 2>&1 || status=$?
}
logged() { grep -qxF -- "$1" "$log"; }
owner() { stat -c %u "$work/clone/$1"; }

# ---- Jobs ----
new_clone root
run_script run.sh ''
check "run.sh builds with every core by default" logged "cmake 0 --build build-run -j $cores --target vuzazazide fake_nvml fake_nvapi dizizored_latency_layer"
run_script run.sh CMAKE_BUILD_PARALLEL_LEVEL=2
check "run.sh leaves the jobs to CMAKE_BUILD_PARALLEL_LEVEL" logged "cmake 0 --build build-run --target vuzazazide fake_nvml fake_nvapi dizizored_latency_layer"

# test.sh's layer32 stage: one build and one ctest run. Each case: the settings, then the build's
# and ctest's job arguments.
while IFS='|' read -r settings build_jobs test_jobs; do
  run_script test.sh "$settings" layer32
  check "test.sh with '${settings:-no setting}': build '${build_jobs}', ctest '${test_jobs}'" \
    bash -c 'grep -qx -- "cmake 0 --build build-layer32$1" "$3" &&
             grep -qx -- "ctest 0 --test-dir build-layer32$2 --output-on-failure --timeout 300" "$3"' \
    - "$build_jobs" "$test_jobs" "$log"
done <<CASES
| -j $cores| -j $cores
CMAKE_BUILD_PARALLEL_LEVEL=2|| -j 2
CMAKE_BUILD_PARALLEL_LEVEL=2 CTEST_PARALLEL_LEVEL=5||
CTEST_PARALLEL_LEVEL=5| -j $cores|
CASES

# ---- Under sudo ----
sudo_env="SUDO_UID=$user_uid SUDO_GID=$user_gid SUDO_USER=nobody"
new_clone "$user_uid:$user_gid"
run_script run.sh "$sudo_env"
check "under sudo run.sh succeeds" test "$status" -eq 0
check "it configures, builds and stages the layers as the user who ran sudo" \
  test "$(grep -c "^cmake $user_uid " "$log")" -eq 3 -a "$(grep -c '^cmake 0 ' "$log")" -eq 0
check "only the daemon runs as root" grep -q "^daemon 0 serve --socket $work/clone/build-run/run/vuzazazide.sock\$" "$log"
for dir in build-run build-run/run build-run/run/sysfs build-run/run/proc-nvidia; do
  check "$dir/ belongs to the user" test "$(owner "$dir")" -eq "$user_uid"
done
check "so do the fixture files in it" \
  test -z "$(find "$work/clone/build-run/run" ! -uid "$user_uid")"

# A build-run/ left by a run as root: refused before anything is built, with the way out.
new_clone "$user_uid:$user_gid"
mkdir "$work/clone/build-run"
run_script run.sh "$sudo_env"
check "a root build-run/ under sudo is refused" test "$status" -ne 0 -a ! -s "$log"
check "naming the way out" grep -qF "remove it once (sudo rm -rf build-run)" "$work/out"

# A clone that is not the user's is built as root, as before.
new_clone root
run_script run.sh "$sudo_env"
check "a clone of root's is built as root under sudo" \
  test "$(grep -c '^cmake 0 ' "$log")" -eq 3 -a "$(owner build-run/run)" -eq 0

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
