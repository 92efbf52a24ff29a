#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs the whole test suite twice:
# built with AddressSanitizer and UndefinedBehaviorSanitizer, then in the optimised build
# with glibc's heap checks on (scripts/test-release.sh); then the fuzz targets replay their seeds and
# former findings for seconds each, and the threaded tests run under ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
build="${ORVANE_TEST_BUILD:-$here/build-test}"
"$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON -DORVANE_BUILD_BENCH=OFF
cd "$build"
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
"$here/scripts/test-release.sh" "$@"
"$here/scripts/test-fuzz.sh"
"$here/scripts/test-tsan.sh"
