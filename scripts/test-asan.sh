#!/usr/bin/env bash
# test-asan.sh [CTEST ARGS...]: builds everything, the tests and the fuzz targets, with clang's
# AddressSanitizer and UndefinedBehaviorSanitizer into build-test/ (ORVANE_TEST_BUILD) and
# runs the whole suite. The libraries carry libFuzzer's coverage instrumentation too
# (-fsanitize=fuzzer-no-link), so the fuzz targets need no tree of their own; the tests run
# as ordinary programs. The product code is built with -O1, the test code with -O0: the
# sanitizers find the same faults, and the tree builds in a fraction of the time.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/stage.sh"
build="${ORVANE_TEST_BUILD:-$here/build-test}"
flags="-O1 -gline-tables-only -DNDEBUG"
stage "asan build" "$here/scripts/build.sh" "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DORVANE_FUZZ=ON -DORVANE_TEST_FLAGS=-O0 \
  -DORVANE_BUILD_BENCH=OFF
cd "$build"
stage "asan tests" ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
