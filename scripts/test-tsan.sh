#!/usr/bin/env bash
# test-tsan.sh [BUILD_DIR]: builds the tests that exercise threads (transcoder, logger,
# main-thread calls of the decoder, the band-parallel picture encoder, the overlay's
# picture pool and decoding workers) with ThreadSanitizer into a folder of their own and
# runs them. GCC's ThreadSanitizer: clang 14's runtime aborts when Qt 6.4 starts a child
# process. Races inside Qt's and FFmpeg's own hand-overs are suppressed by name in
# tests/tsan.supp, each with the reason; the project's own code never is.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/stage.sh"
build="${1:-${ORVANE_TSAN_BUILD:-$here/build-tsan}}"
flags="-fsanitize=thread -fno-omit-frame-pointer"
opt="-O1 -g1 -DNDEBUG"
tsan_build() {
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_BENCH=OFF \
    -DORVANE_SANITIZE=OFF -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" -DORVANE_TEST_FLAGS=-O0 \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
  cmake --build "$build" --target platform_tests decoder_tests indexer_tests overlay_tests overlay_app_tests
}
stage "tsan build" tsan_build
export TSAN_OPTIONS="suppressions=$here/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1 history_size=4"
cd "$build"
stage "tsan tests" ctest --output-on-failure --no-tests=error -j 2 \
  -R '^(FFEncoder|FFLogger|LargePageFrames\.|DecoderTest\.BeforeFindStreamInfo|QuernixRun\.SecondRunKeepsTheFirstPicture|PngEncoder\.|OrvaneMemQ|Clips/CachePath\.|Clips/ReadAheadPath\.|PictureWorkers\.|WorkerPictures\.)'
