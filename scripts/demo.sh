#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, makes a sample source with ffmpeg
# and indexes it with Quernix, then shows what was written.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
build="${ORVANE_BUILD:-$here/build}"
"$here/scripts/build.sh" "$build" -DORVANE_BUILD_TESTS=OFF
sample="${ORVANE_SAMPLE:-$here/sample}"
mkdir -p "$sample"
video="$sample/sample.mp4"
if [ ! -f "$video" ]; then
  ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i testsrc2=size=640x360:rate=25:duration=6 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 \
    -c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -c:a aac -shortest "$video"
fi
echo "Sample source: $video"
if [ ! -x "$build/bin/Quernix" ]; then
  echo "The indexer is not part of this build yet."
  exit 0
fi
