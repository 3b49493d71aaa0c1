#!/usr/bin/env bash
# Builds the tests with the named sanitizers (default: thread and address) and runs the tests
# that exercise threads and object lifetimes: plug-in swaps while audio runs, engine resets,
# the event log's concurrent writers, the hosted plug-in boundary, host saves on a thread of
# their own, the editor opened and closed while audio runs, and the built bundle put through
# a strict validator's sequence (ZMOX_VALIDATOR_REPEATS times).
#   bash scripts/sanitizers.sh            # both
#   bash scripts/sanitizers.sh thread     # ThreadSanitizer only
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

filter="${ZMOX_SANITIZER_FILTER:-SlotStress*:EventLog.Concurrent*:SlotHost*:EngineSafety*:ProbeFxHosting*:HostStateWhileAudioRuns*:EngineConcurrency*:EditorLifetime*:ValidatorLike*:Programs*}"
# AddressSanitizer also reads every kind of file from outside and hosts plug-ins of every bus
# shape, where an out-of-bounds read or write would show.
address_filter="${ZMOX_ADDRESS_FILTER:-StateFuzz*:HostState*:PatchCard*:UnitFile*:FactoryCard*:UnitFileAndPatchCardSaves*:EveryShape*:SlotShapes*:AtEveryTier*:SlotMidi*:Lv2Slots*}"
# Workloads sized for a sanitizer, which sees a race the first time the two sides meet rather
# than when a plain build happens to crash, and slows each step thirty times or more. On two
# cores under ThreadSanitizer the plain suite's 2000 swaps took 60 to 100 s (each slower than
# the last: 300 take 4 s) and its 210 editors 60 to 85 s. A few hundred swaps still load and
# empty every slot dozens of times while audio runs (the one race the swaps found showed
# within ten); twenty editors on the desktop and twenty off it open and close against the
# audio thread as a hundred do.
export ZMOX_STRESS_SWAPS="${ZMOX_STRESS_SWAPS:-300}"
export ZMOX_EDITOR_CYCLES="${ZMOX_EDITOR_CYCLES:-20}"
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
    tests="$filter"
    [ "$sanitizer" != address ] || tests="$filter:$address_filter"
    echo "== ${sanitizer} sanitizer: ${tests}"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    ASAN_OPTIONS="detect_leaks=1 halt_on_error=1" \
    LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp" \
        xvfb-run -a "$dir/tests/zmox_tests" --gtest_filter="$tests"
done
