#!/usr/bin/env bash
# Takes offscreen pictures of every view in both languages, light and dark,
# into shots/ (or the folder given), for a person to look at.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KESTO_BUILD_DIR:-$root/build}"
out="${1:-$root/shots}"
shift || true
cmake --build "$build" --target kesto_shots
for lang in vi en; do
  for theme in light dark; do
    QT_QPA_PLATFORM=offscreen "$build/tests/app/kesto_shots" "$out" "$lang" "$theme" "$@"
  done
done
