#!/usr/bin/env bash
# Builds everything, installs the VST3 into ~/.vst3 and the LV2 into ~/.lv2, and renders a demo through the installed plug-in.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build_dir="${ZMOX_BUILD_DIR:-build}"
bash scripts/configure.sh "$build_dir"
cmake --build "$build_dir"

bundle="$build_dir/source/ZMoxDeza_artefacts/Release/VST3/zMox Deza.vst3"
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/zMox Deza.vst3"
cp -r "$bundle" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/zMox Deza.vst3"

lv2_bundle="$build_dir/source/ZMoxDeza_artefacts/Release/LV2/zMox Deza.lv2"
mkdir -p "$HOME/.lv2"
rm -rf "$HOME/.lv2/zMox Deza.lv2"
cp -r "$lv2_bundle" "$HOME/.lv2/"
echo "Installed $HOME/.lv2/zMox Deza.lv2"

mkdir -p out
"$build_dir/tools/render/zmox-render" --plugin "$HOME/.vst3/zMox Deza.vst3" \
    --signal sweep --seconds 4 --rate 48000 --block 512 \
    --set inputTrim=3 --set preampMode=Hot --set preampDrive=40 \
    --out out/demo.wav
echo "Rendered out/demo.wav"
