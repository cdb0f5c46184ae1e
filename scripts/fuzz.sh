#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*_fuzz.cpp) with clang-14 in build-fuzz/ and runs each on a
# working copy of its seeds (fuzz/corpus/<name>/), with its dictionary when fuzz/<name>.dict
# exists. The first argument is the total time in seconds (default 150), shared evenly among the
# targets; a longer local run gives more, e.g. `scripts/fuzz.sh 3600`. FUZZ_JOBS runs that many
# fuzzing processes per target (default 1). Installs nothing (scripts/install-deps.sh brings
# clang-14 and its libFuzzer runtime). Every target runs even when one fails; the script then
# exits non-zero, with the reproducers in build-fuzz/artifacts/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."

total_seconds=${1:-150}
jobs=${FUZZ_JOBS:-1}
build_dir=build-fuzz

for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

targets=()
for source in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
seconds=$((total_seconds / ${#targets[@]}))
((seconds >= 5)) || seconds=5

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build_dir" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DVZ_UNITY_BUILD=ON \
  -DBUILD_TESTING=OFF -DVZ_SANITIZE=address -DVZ_BUILD_FUZZ=ON \
  "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"

failed=()
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus=$build_dir/corpus/$name
  artifacts=$build_dir/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  if [[ -d fuzz/corpus/$name ]]; then
    cp fuzz/corpus/"$name"/* "$corpus/"
  fi
  options=(-max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048
           -artifact_prefix="$artifacts/" -print_final_stats=1)
  [[ -f fuzz/$name.dict ]] && options+=(-dict="fuzz/$name.dict")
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
echo "fuzz: ${#targets[@]} targets ran $seconds s each without a finding"
