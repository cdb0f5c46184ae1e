#!/usr/bin/env bash
# Lists the includes that run against the order of the daemon's folders, which is
#   front -> supervisor, sessions, gpu_rpc, worker, rtd3 -> engine -> profile -> gpu
#         -> spec, desktop -> base
# (a folder may include its own files, any folder further down, and its neighbours on the same
# step; main.cpp may include anything). Also lists any include of tests/ from src/ or layer/, and
# any include of src/ from layer/, which shares no code with the daemon. Prints one line per
# include ("UP <file> -> <include>") and exits 1 when it found one. Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case $1 in
    front) echo 1 ;;
    supervisor | sessions | gpu_rpc | worker | rtd3) echo 2 ;;
    engine) echo 3 ;;
    profile) echo 4 ;;
    gpu) echo 5 ;;
    spec | desktop) echo 6 ;;
    base) echo 7 ;;
    *) echo 0 ;;
  esac
}

found=0
report() {
  echo "$1"
  found=1
}

while IFS= read -r line; do
  file=${line%%:*}
  included=$(sed -E 's/.*#include "([^"]*)".*/\1/' <<<"$line")
  case $included in
    tests/* | ../*) report "TESTS $file -> $included"; continue ;;
  esac
  if [[ $file == layer/* ]]; then
    [[ -e layer/$included || -e layer/$(dirname "${file#layer/}")/$included ]] || report "DAEMON $file -> $included"
    continue
  fi
  [[ $included == */* && $file == src/*/* ]] || continue
  from=$(cut -d/ -f2 <<<"$file")
  to=${included%%/*}
  from_rank=$(rank "$from")
  to_rank=$(rank "$to")
  if ((from_rank == 0 || to_rank == 0)); then
    report "UNKNOWN $file -> $included"
  elif ((to_rank < from_rank)); then
    report "UP $file -> $included"
  fi
done < <(grep -rn '^#include "' src layer --include='*.cpp' --include='*.hpp' | sort)

exit $found
