#!/usr/bin/env bash
# Builds the parsers' fuzz driver with AddressSanitizer and
# UndefinedBehaviorSanitizer in its own folder outside the tree and runs it
# for a bounded time. Not part of the CI test command.
#
#   scripts/fuzz.sh [SECONDS] [driver arguments...]
#
# SECONDS (default 600) is shared by all targets; for example
#   scripts/fuzz.sh 120 --target batch_pattern --seed 7
# KESTO_FUZZ_DIR (default /tmp/kesto-fuzz) holds the build folder and the
# findings (inputs that crashed, hung, ran slow or broke a promised property).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
base=${KESTO_FUZZ_DIR:-/tmp/kesto-fuzz}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S "$root" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_WERROR=ON \
    -DKESTO_FUZZ=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$base/build" --parallel "${KESTO_FUZZ_JOBS:-4}" --target kesto_fuzz

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# A bounded run: the driver stops itself, and this stops it at twice its time.
timeout --kill-after=30 $((seconds * 2 + 60)) \
    "$base/build/tests/fuzz/kesto_fuzz" --seconds "$seconds" --out "$base/findings" "$@"
