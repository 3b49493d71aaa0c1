#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config
    juce-modules-source
    libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev
    libxinerama-dev libxcursor-dev libxext-dev libgl-dev
    libpng-dev libjpeg-dev zlib1g-dev
    googletest libgtest-dev libbenchmark-dev
    xvfb xauth fonts-dejavu-core
    # Real LV2 effects from the distribution, hosted in the rack's slots by the tests
    lv2-examples mda-lv2
    # Coverage-guided fuzzing of the state, card and unit readers (scripts/fuzz.sh)
    clang libclang-rt-14-dev
    # Debian's lilv, to read the rack's LV2 description as hosts other than JUCE's do
    liblilv-dev
    # The headers of the plain-C LV2 fixture with every bus shape
    lv2-dev
    # A real DAW, driven headless by ardour7-lua, to play audio through the rack's builds
    ardour
    # CMake's description of the targets, read by the layout check (scripts/check-layout.sh)
    jq
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    echo "Installing: ${missing[*]}"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
