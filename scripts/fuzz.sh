#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*_fuzz.cpp) with clang-14 in build-fuzz/ and runs each on a
# working copy of its seeds (fuzz/corpus/<name>/), with its dictionary when fuzz/<name>.dict
# exists and its own libFuzzer flags from fuzz/<name>.options (one a line, given after the common
# ones, so they win). Inputs too big to keep in the repository are written here (see
# write_generated_inputs). The first argument is the total time in seconds (default 150), shared
# among the targets by their shares: a line "share=N" in fuzz/<name>.options gives a target N
# parts of the time (default 1), so that a slow target, or one whose faults hang on single
# values, gets more. A longer local run gives every target more, e.g. `scripts/fuzz.sh 3600`.
# FUZZ_JOBS runs that many fuzzing processes per target (default 1). Installs nothing
# (scripts/install-deps.sh brings clang-14 and its libFuzzer runtime). Every target runs even
# when one fails; the script then exits non-zero, with the reproducers in
# build-fuzz/artifacts/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."

total_seconds=${1:-150}
jobs=${FUZZ_JOBS:-1}
build_dir=build-fuzz

for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# A target's share of the total time: its options file's "share=N" line, else 1.
share_of() {
  local share=1 options=fuzz/${1%_fuzz}.options
  [[ -f $options ]] && share=$(sed -n 's/^share=\([1-9][0-9]*\)$/\1/p' "$options" | tail -n 1)
  echo "${share:-1}"
}

targets=()
total_shares=0
for source in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
  total_shares=$((total_shares + $(share_of "${targets[-1]}")))
done

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build_dir" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DVZ_UNITY_BUILD=ON \
  -DBUILD_TESTING=OFF -DVZ_SANITIZE=address -DVZ_BUILD_FUZZ=ON \
  "${launcher[@]}" >/dev/null
# Build jobs: FUZZ_BUILD_JOBS, else CMake's own CMAKE_BUILD_PARALLEL_LEVEL (no -j of ours), else
# every core.
build_jobs=(-j "${FUZZ_BUILD_JOBS:-$(nproc)}")
if [[ -z ${FUZZ_BUILD_JOBS:-} && -n ${CMAKE_BUILD_PARALLEL_LEVEL:-} ]]; then
  build_jobs=()
fi
cmake --build "$build_dir" "${build_jobs[@]}" --target "${targets[@]}"

# A target's inputs made here: seeds into the corpus (second argument) and inputs run once each
# before the fuzzing (third argument). The request lines at the line limit (1048576 bytes before
# the line feed) and one byte over it are only run once: as seeds they would be mutated at their
# megabyte size, and fuzzing ran at a tenth of its speed. request_dispatch serves one request
# line per input: every line of request_line's seeds is a seed of its own.
write_generated_inputs() {
  local name=$1 corpus=$2 once=$3
  case $name in
    request_dispatch)
      local seed
      for seed in fuzz/corpus/request_line/*; do
        split -l 1 -d -a 3 --additional-suffix=.txt "$seed" "$corpus/$(basename "$seed" .txt)-"
      done
      ;;
    request_line)
      # Above the long-line size, which takes a parse turn.
      { printf '{"method":"status","x":"'
        head -c 70000 /dev/zero | tr '\0' 'x'
        printf '"}\n{"method":"status"}\n'; } >"$corpus/long_line.txt"
      for length in 1048576 1048577; do
        { printf '{"method":"status","x":"'
          head -c $((length - 26)) /dev/zero | tr '\0' 'x'
          printf '"}\n{"method":"status"}\n'; } >"$once/line_of_$length.txt"
      done
      ;;
  esac
}

failed=()
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus=$build_dir/corpus/$name
  artifacts=$build_dir/artifacts/$name
  once=$build_dir/run-once/$name
  rm -rf "$once"
  mkdir -p "$corpus" "$artifacts" "$once"
  if [[ -d fuzz/corpus/$name ]]; then
    cp fuzz/corpus/"$name"/* "$corpus/"
  fi
  write_generated_inputs "$name" "$corpus" "$once"
  if compgen -G "$once/*" >/dev/null; then
    echo "=== $target on its inputs run once"
    if ! "$build_dir/fuzz/$target" -max_len=4194304 -timeout=60 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" "$once"/*; then
      failed+=("$target (inputs run once)")
    fi
  fi
  seconds=$((total_seconds * $(share_of "$target") / total_shares))
  ((seconds >= 5)) || seconds=5
  options=(-max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048
           -artifact_prefix="$artifacts/" -print_final_stats=1)
  [[ -f fuzz/$name.dict ]] && options+=(-dict="fuzz/$name.dict")
  if [[ -f fuzz/$name.options ]]; then
    mapfile -t -O "${#options[@]}" options < <(grep -v -e '^#' -e '^$' -e '^share=' "fuzz/$name.options")
  fi
  ((jobs > 1)) && options+=(-fork="$jobs")
  echo "=== fuzz $target for $seconds s"
  if ! "$build_dir/fuzz/$target" "${options[@]}" "$corpus"; then
    failed+=("$target")
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz: failures in ${failed[*]}; reproducers in $build_dir/artifacts/" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran without a finding ($total_seconds s shared by their shares)"
