#!/usr/bin/env bash
# fuzz-build.sh DIR: builds the libFuzzer targets and their seed writer in DIR, then writes the
# seeds into DIR/seeds/<target>/. A DIR configured already (the sanitizer test tree of
# scripts/test-asan.sh) is used as it is; a new one is configured with clang for fuzzing
# alone (no tests, tools, viewer or benchmarks are compiled).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF \
    -DORVANE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$dir" --target orvane_fuzz >/dev/null
rm -rf "$dir/seeds"
"$dir/bin/fuzz_seeds" "$dir/seeds"
