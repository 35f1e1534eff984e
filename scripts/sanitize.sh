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
#
# With "all" a failing half does not keep the other from running: each ends
# with one summary line, and the script fails if either half did. Each half's
# test output is kept in its folder as ctest.log.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
base=${KESTO_SANITIZE_DIR:-/tmp/kesto-sanitize}
jobs=${KESTO_SANITIZE_JOBS:-4}

case $which in
asan | tsan | all) ;;
*)
    echo "usage: $0 [asan|tsan|all]" >&2
    exit 2
    ;;
esac

summaries=()
failed=0

# The sanitizer reports in a test log, counted by kind.
reports() {
    local log=$1 found="" count kind
    for kind in "ERROR: AddressSanitizer" "ERROR: LeakSanitizer" "WARNING: ThreadSanitizer" \
        "runtime error"; do
        count=$(grep -c -- "$kind:" "$log")
        if [[ $count -gt 0 ]]; then
            found+=" $count × $kind,"
        fi
    done
    found=${found%,}
    echo "${found:- none}"
}

run() {
    local name=$1 flags=$2
    local build=$base/$name log=$base/$name/ctest.log
    # A folder configured for another checkout is configured afresh; its
    # objects stay for ninja and ccache to reuse.
    local cached
    cached=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)
    if [[ -n $cached && $cached != "$root" ]]; then
        rm -f "$build/CMakeCache.txt"
    fi
    if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTO_WERROR=ON \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" ||
        ! cmake --build "$build" --parallel "$jobs"; then
        summaries+=("$name: build failed")
        failed=1
        return
    fi
    local status=0
    ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 900 \
        ${KESTO_SANITIZE_TESTS:+-R "$KESTO_SANITIZE_TESTS"} 2>&1 | tee "$log" || status=$?
    local counts
    counts=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
    summaries+=("$name: ${counts:-no test summary (ctest status $status)}; sanitizer reports:$(reports "$log")")
    [[ $status -eq 0 ]] || failed=1
}

if [[ $which == asan || $which == all ]]; then
    export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:suppressions=$root/scripts/asan.supp"
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
    run asan "-fsanitize=address,undefined -fno-omit-frame-pointer"
fi
if [[ $which == tsan || $which == all ]]; then
    export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"
    run tsan "-fsanitize=thread -fno-omit-frame-pointer"
fi

echo
printf '%s\n' "${summaries[@]}"
exit "$failed"
