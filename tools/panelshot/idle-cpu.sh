#!/usr/bin/env bash
# Measures what the open editor costs at rest: starts the standalone rack (no audio device,
# so no audio runs), lets it settle, then reads its CPU time over a window of seconds.
# Run it under a virtual display at a size where the editor opens at 100 %:
#   xvfb-run -a -s "-screen 0 1920x1080x24" tools/panelshot/idle-cpu.sh "build/source/ZMoxDeza_artefacts/Release/Standalone/zMox Deza" 10
set -euo pipefail

binary="$1"
seconds="${2:-10}"

HOME="$(mktemp -d)"
export HOME
"$binary" >/dev/null 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$HOME"' EXIT

sleep 6
ticks=$(getconf CLK_TCK)
read -r u1 s1 < <(awk '{ print $14, $15 }' "/proc/$pid/stat")
t1=$(date +%s.%N)
sleep "$seconds"
read -r u2 s2 < <(awk '{ print $14, $15 }' "/proc/$pid/stat")
t2=$(date +%s.%N)

python3 -c "print('%.2f %% of one core over %.1f s' % (100.0 * (($u2 + $s2) - ($u1 + $s1)) / $ticks / ($t2 - $t1), $t2 - $t1))"
