#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Idempotent: when everything is already there it only checks and returns.
set -euo pipefail

packages=(
  zip
  build-essential cmake ninja-build pkg-config git
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libavfilter-dev libavdevice-dev ffmpeg ffmsindex
  qt6-base-dev qt6-pdf-dev qt6-svg-dev libqt6svg6 libqt6pdf6 qt6-qpa-plugins
  libpoppler-qt6-dev
  libgl-dev libxkbcommon-dev libx11-dev libxcb1-dev
  libxcb-shape0-dev
  libsqlite3-dev sqlite3 zlib1g-dev liblzma-dev xz-utils libucl-dev libjpeg-dev libssl-dev
  libgtest-dev libgmock-dev googletest
  openssl
  xvfb x11-utils xdotool openbox xauth dbus-daemon
  poppler-utils unzip p7zip-full python3 fonts-dejavu-core
  clang libclang-rt-14-dev lld mold
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
