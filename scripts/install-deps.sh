#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need (only those missing).
set -euo pipefail

packages=(build-essential clang cmake ninja-build pkg-config ccache
          nlohmann-json3-dev libgtest-dev libbenchmark-dev juce-modules-source faust
          libfftw3-dev libebur128-dev libgsl-dev librubberband-dev libaubio-dev libbs2b-dev
          libsamplerate0-dev libsoxr-dev libsoundtouch-dev
          libwebkit2gtk-4.0-dev libgtk-3-dev libx11-dev xvfb xauth libglib2.0-bin)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
