#!/usr/bin/env bash
# Runs the whole test suite in the optimised build that users run, with glibc's heap
# checks on. AddressSanitizer does not see what Debian's FFmpeg writes (it is not
# instrumented), and SIMD code paths differ between builds; glibc's checks catch a
# write past the end of a heap block when the block is freed.
#
# Since glibc 2.34 the checks live in libc_malloc_debug.so, which must be preloaded:
# MALLOC_CHECK_ and glibc.malloc.check alone are silently ignored.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/stage.sh"
build="${ORVANE_TEST_RELEASE_BUILD:-$here/build-test-release}"
# The test programs' own code is built with -O1: the libraries and programs under test are
# exactly the optimised ones users run.
stage "release build" "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_SANITIZE=OFF \
  -DORVANE_TEST_FLAGS=-O1 -DORVANE_BUILD_BENCH=OFF

debug=$(/sbin/ldconfig -p | awk '!found && $1 == "libc_malloc_debug.so.0" { found = $NF } END { print found }')
if [ -z "$debug" ] || [ ! -e "$debug" ]; then
    echo "test-release.sh: glibc's libc_malloc_debug.so.0 was not found; the heap checks cannot be switched on" >&2
    exit 1
fi
export LD_PRELOAD="$debug${LD_PRELOAD:+:$LD_PRELOAD}"
export GLIBC_TUNABLES="glibc.malloc.check=3${GLIBC_TUNABLES:+:$GLIBC_TUNABLES}"
export MALLOC_CHECK_=3

cd "$build"
stage "release tests" ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
