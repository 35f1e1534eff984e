#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#
# CMAKE_BUILD_PARALLEL_LEVEL, when set, caps both the compile jobs and the
# tests run at once (a shared machine); else every core is used.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test
build="${KESTO_BUILD_DIR:-$root/build}"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_WERROR=ON
cmake --build "$build" --parallel "$jobs"
cd "$build"
ctest --output-on-failure --parallel "$jobs" --timeout 600
