#!/bin/bash
# Builds everything and runs every test with ctest, then builds the project again with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests once more there.
# Each test binary puts itself into private network, mount and PID namespaces, so this
# needs root (as on CI).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KO_BUILD_DIR:-$root/build}"
# The end-to-end cases mostly wait on the dialogue's pauses, not on the processor:
# many of them run side by side.
jobs="${KO_TEST_JOBS:-8}"

"$root/scripts/deps.sh"

cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

if [ "${KO_SKIP_SANITIZERS:-}" != 1 ]; then
    echo "== the same tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    cmake -S "$root" -B "$build-asan" -G Ninja -DKO_SANITIZE=ON
    cmake --build "$build-asan"
    # Faketime is preloaded beside the sanitizer's run time in the tests that speed the
    # clock; halt at the first finding; system libraries' caches are no leaks of ours.
    # The installation roads are left out: programs started by `service` lose these
    # settings with the rest of the environment.
    ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
        ctest --test-dir "$build-asan" --output-on-failure -j "$jobs" -LE road
fi
