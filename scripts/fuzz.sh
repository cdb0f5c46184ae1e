#!/usr/bin/env bash
# Builds the runtime spec fuzz target with clang-14 in build-fuzz/ and runs it for a number of
# seconds (default 60) on a working copy of the seed corpus in fuzz/corpus/. Installs nothing
# (scripts/install-deps.sh brings clang-14 and its libFuzzer runtime). Exits non-zero when the
# target finds a crash, a leak or a broken invariant; the reproducer is left in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build_dir=build-fuzz
target=runtime_spec_fuzz

for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

cmake -S . -B "$build_dir" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DVZ_BUILD_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "$target"

corpus=$build_dir/corpus/runtime_spec
mkdir -p "$corpus"
cp fuzz/corpus/runtime_spec/* "$corpus/"

"$build_dir/fuzz/$target" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/runtime_spec.dict -artifact_prefix="$build_dir/" -print_final_stats=1 "$corpus"
