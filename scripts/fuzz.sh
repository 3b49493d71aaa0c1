#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer
# over the readers of host-project state, patch cards and unit files) and runs a campaign over
# copies of the seeds in tests/fixtures/corpus; any finding fails the run and prints the input.
#   bash scripts/fuzz.sh                          # the short campaign the test command runs
#   ZMOX_FUZZ_RUNS=5000000 bash scripts/fuzz.sh   # a long one: inputs per target
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

runs="${ZMOX_FUZZ_RUNS:-20000}"
dir="${ZMOX_FUZZ_BUILD_DIR:-build-fuzz}"
cmake -S tests/fuzz -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

for target in state:state card:cards unit:units; do
    kind="${target%%:*}"
    seeds="tests/fixtures/corpus/${target##*:}"
    mkdir -p "$scratch/$kind"
    cp "$seeds"/* "$scratch/$kind/"

    echo "== fuzz $kind: $runs inputs from the seeds in $seeds"
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/tests/fuzz/ubsan.supp" \
    ASAN_OPTIONS="detect_leaks=1" \
        "$dir/zmox_fuzz_$kind" -runs="$runs" -timeout=10 -max_len=65536 -print_final_stats=1 \
            -artifact_prefix="$scratch/$kind-" "$scratch/$kind" 2>"$scratch/$kind.log" || {
        tail -n 40 "$scratch/$kind.log"
        echo "fuzz $kind: found an input that fails (above, with its bytes in base64)"
        exit 1
    }
    grep -E "^Done|stat::number_of_executed_units" "$scratch/$kind.log" || true
done
echo "fuzz: nothing found"
