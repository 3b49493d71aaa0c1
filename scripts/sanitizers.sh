#!/usr/bin/env bash
# Builds the tests with the named sanitizers (default: thread and address) and runs the tests
# that exercise threads and object lifetimes: plug-in swaps while audio runs, engine resets,
# the event log's concurrent writers, the hosted plug-in boundary, host saves on a thread of
# their own, the editor opened and closed while audio runs, and the built bundle put through
# a strict validator's sequence (ZMOX_VALIDATOR_REPEATS times).
#   bash scripts/sanitizers.sh            # both
#   bash scripts/sanitizers.sh thread     # ThreadSanitizer only (what CI runs)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

filter="${ZMOX_SANITIZER_FILTER:-SlotStress*:EventLog.Concurrent*:SlotHost*:EngineSafety*:ProbeFxHosting*:HostStateWhileAudioRuns*:EngineConcurrency*:EditorLifetime*:ValidatorLike*}"
export ZMOX_STRESS_SWAPS="${ZMOX_STRESS_SWAPS:-2000}"
export ZMOX_VALIDATOR_REPEATS="${ZMOX_VALIDATOR_REPEATS:-1}"

# Tests never see the real home folder.
scratch_home="$(mktemp -d)"
trap 'rm -rf "$scratch_home"' EXIT
export HOME="$scratch_home" XDG_CONFIG_HOME="$scratch_home/.config" XDG_DATA_HOME="$scratch_home/.local/share"

sanitizers=("$@")
[ ${#sanitizers[@]} -gt 0 ] || sanitizers=(thread address)

for sanitizer in "${sanitizers[@]}"; do
    dir="build-${sanitizer}"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZMOX_SANITIZER="$sanitizer" >/dev/null
    cmake --build "$dir" --target zmox_tests
    echo "== ${sanitizer} sanitizer: ${filter}"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    ASAN_OPTIONS="detect_leaks=1 halt_on_error=1" \
    LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp" \
        xvfb-run -a "$dir/tests/zmox_tests" --gtest_filter="$filter"
done
