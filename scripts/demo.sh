#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, makes a sample source with ffmpeg,
# prepares it as the host application does, indexes it with Quernix (headless) and
# shows what was written into the source's data file.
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

# The host's part: the project's data file with the source information, and the
# indexer's command line "project|hash|video" (the last line printed).
project="$sample/demo.orvane"
prepared=$("$build/bin/orvane-host" prepare "$project" "$video")
echo "$prepared"
cmdline=$(printf '%s\n' "$prepared" | tail -n 1)
datafile=$(printf '%s\n' "$prepared" | sed -n 's/^data file: //p')

# Qt wants a private runtime folder; a bare root shell has none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$build/xdg-runtime"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
fi

echo "Indexing with Quernix ..."
start=$EPOCHREALTIME
# No display needed: without one the indexer runs on Qt's offscreen platform.
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build/bin/Quernix" "$cmdline"
end=$EPOCHREALTIME
awk -v a="$start" -v b="$end" 'BEGIN { printf "Quernix finished in %.2f s\n\n", b - a }'

"$build/bin/orvane-host" show "$datafile"
