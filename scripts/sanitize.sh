#!/usr/bin/env bash
# Builds everything with AddressSanitizer + UndefinedBehaviorSanitizer and
# with ThreadSanitizer, each in its own folder outside the tree, and runs the
# whole test suite in each. Slow; not part of the CI test command.
#
#   scripts/sanitize.sh [asan|tsan|all]
#
# KESTO_SANITIZE_DIR (default /tmp/kesto-sanitize) holds the build folders;
# KESTO_SANITIZE_JOBS (default 4) caps parallel compiles and tests;
# KESTO_SANITIZE_TESTS, a ctest regular expression, runs only the tests it
# matches (for going over one failure again).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
base=${KESTO_SANITIZE_DIR:-/tmp/kesto-sanitize}
jobs=${KESTO_SANITIZE_JOBS:-4}

run() {
    local name=$1 flags=$2
    local build=$base/$name
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTO_WERROR=ON \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
    cmake --build "$build" --parallel "$jobs"
    ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 900 \
        ${KESTO_SANITIZE_TESTS:+-R "$KESTO_SANITIZE_TESTS"}
}

case $which in
asan | all)
    export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:suppressions=$root/scripts/asan.supp"
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
    run asan "-fsanitize=address,undefined -fno-omit-frame-pointer"
    ;;&
tsan | all)
    export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"
    run tsan "-fsanitize=thread -fno-omit-frame-pointer"
    ;;
asan) ;;
*)
    echo "usage: $0 [asan|tsan|all]" >&2
    exit 2
    ;;
esac
