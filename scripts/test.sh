#!/usr/bin/env bash
# Builds what the tests need and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build_dir="${ZMOX_BUILD_DIR:-build}"
# The project's own code must build without a warning; JUCE's headers are system headers.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZMOX_WARNINGS_AS_ERRORS=ON
cmake --build "$build_dir"

# Window tests need a display; a private virtual one keeps the run headless.
xvfb-run -a -s "-screen 0 1920x1080x24" \
    ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j2

# The thread-heavy tests once more under ThreadSanitizer (scripts/sanitizers.sh also offers
# AddressSanitizer, which is left to that script to keep CI short).
bash scripts/sanitizers.sh thread
