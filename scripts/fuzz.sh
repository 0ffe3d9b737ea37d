#!/bin/bash
# Builds the fuzz targets with clang and libFuzzer (plus AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a set time:
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Targets: settings tick_reply trace_open mb_line mb_log ipaddr pidtext. New inputs go to
# build-fuzz/corpus/<target>; a crash leaves its input in build-fuzz/artifacts/<target>/,
# which then belongs in fuzz/regressions/<target>/ with the fix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds="${1:-120}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(settings tick_reply trace_open mb_line mb_log ipaddr pidtext)

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DKO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
    cp -n "$root/fuzz/corpus/$t/"* "$build/corpus/$t/" 2>/dev/null || true
    echo "== fuzz_$t for $seconds s"
    # The trace-log target writes a file of up to 1.1 MiB per input.
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t/" "$build/corpus/$t" 2>&1 |
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|==|SUMMARY|Done)|ERROR' || true
done
