#!/bin/bash
# Builds everything and runs every test with ctest. Each test binary puts itself into
# private network and mount namespaces, so this needs root (as on CI).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KO_BUILD_DIR:-$root/build}"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build"
# The end-to-end cases mostly wait on the dialogue's pauses, not on the processor:
# many of them run side by side.
ctest --test-dir "$build" --output-on-failure -j "${KO_TEST_JOBS:-8}"
