#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs the whole test suite twice:
# built with clang's AddressSanitizer and UndefinedBehaviorSanitizer (scripts/test-asan.sh),
# whose tree also holds the fuzz targets, which then replay their seeds and former findings
# for seconds each (scripts/test-fuzz.sh); then in the optimised build with glibc's heap
# checks on (scripts/test-release.sh); last, the threaded tests under ThreadSanitizer
# (scripts/test-tsan.sh). Arguments go to both whole-suite ctest runs.
# Each stage prints its minutes ("stage NAME: M.M min").
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/stage.sh"
stage "set-up" "$here/scripts/install-deps.sh"
"$here/scripts/test-asan.sh" "$@"
stage "fuzz regression" "$here/scripts/test-fuzz.sh"
"$here/scripts/test-release.sh" "$@"
"$here/scripts/test-tsan.sh"
