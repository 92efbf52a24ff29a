#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs the whole test suite,
# built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
build="${ORVANE_TEST_BUILD:-$here/build-test}"
"$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON -DORVANE_BUILD_BENCH=OFF
"$here/scripts/test-fuzz.sh"
cd "$build"
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
