#!/usr/bin/env bash
# Builds what the tests need and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build_dir="${ZMOX_BUILD_DIR:-build}"
# Configured as scripts/build.sh configures it, so that after build.sh nothing compiles again.
bash scripts/configure.sh "$build_dir"

# The sound first: the stages' and the engine's tests need neither the plug-in nor its bundles,
# so a fault there shows before the long build of everything else (CTest runs them again below,
# a few seconds).
cmake --build "$build_dir" --target zmox_dsp_tests zmox_engine_tests
"$build_dir/tests/zmox_dsp_tests" --gtest_brief=1
"$build_dir/tests/zmox_engine_tests" --gtest_brief=1

cmake --build "$build_dir"

# Window tests need a display; a private virtual one keeps the run headless. Each test's time
# limit, and the lock that keeps spinning tests apart from timing ones, are in tests/CMakeLists.txt.
xvfb-run -a -s "-screen 0 1920x1080x24" \
    ctest --test-dir "$build_dir" --output-on-failure -j2

# The thread-heavy tests once more under ThreadSanitizer, and under AddressSanitizer with the
# readers of outside files and the hosting of every plug-in shape.
bash scripts/sanitizers.sh thread address

# A short coverage-guided fuzz campaign over the state, card and unit readers.
bash scripts/fuzz.sh
