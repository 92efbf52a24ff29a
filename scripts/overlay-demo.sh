#!/usr/bin/env bash
# overlay-demo.sh: the overlay's walk for a person at a display. Builds, makes the sample
# source with ffmpeg (the same one scripts/demo.sh indexes), writes its overlay streams the
# way the host does (header, key-frame index, packet table and two selections), opens a
# stand-in host window and starts OrvaneOverlay for it. Close the host window (or the
# overlay) to end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${DISPLAY:-}" ]; then
  echo "overlay-demo: needs an X display (DISPLAY is not set); scripts/demo.sh runs without one" >&2
  exit 1
fi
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
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$build/xdg-runtime"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
fi

# The host's part: the source file and its streams, with two selections of stream 0.
source="$sample/demo.source"
: > "$source"
"$build/bin/orvane-host" source "$source" "$video" Opening:0:49:0 Middle:60:119:0
"$build/bin/orvane-host" overlay "$source"

# The stand-in host window prints its X11 window id; the overlay binds to it.
"$build/bin/orvane-host" window > "$sample/host-window.id" &
host=$!
trap 'kill $host 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$sample/host-window.id" ] && break; sleep 0.1; done
id=$(head -n 1 "$sample/host-window.id")
echo "Host window $id; starting OrvaneOverlay \"$source|$id\""
"$build/bin/OrvaneOverlay" "$source|$id"
