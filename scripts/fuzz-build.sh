#!/usr/bin/env bash
# fuzz-build.sh DIR: configures (once) and builds the libFuzzer targets and their seed
# writer with clang into DIR, then writes the seeds into DIR/seeds/<target>/.
# Only what the targets link is compiled (no tests, tools, viewer or benchmarks).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
if [ ! -f "$dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$dir" --target orvane_fuzz >/dev/null
rm -rf "$dir/seeds"
"$dir/bin/fuzz_seeds" "$dir/seeds"
