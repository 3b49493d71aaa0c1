#!/usr/bin/env bash
# Configures a build folder (default: build) the one way both scripts/build.sh and scripts/test.sh
# use it: any difference in flags between the two would make the test command compile the
# project's code again after build.sh. Both hold the project's own code to warnings as errors;
# JUCE's headers are system headers, so JUCE's own warnings stay out of it.
#   bash scripts/configure.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B "${1:-build}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZMOX_WARNINGS_AS_ERRORS=ON
