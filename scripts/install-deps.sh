#!/usr/bin/env bash
# Installs the Debian packages that are missing.
#
#   scripts/install-deps.sh [run|test]
#
# run:  what builds and runs the program (scripts/packages.txt).
# test: that and what the tests add (scripts/packages-test.txt), and the
#       locales the tests run under. The default.
# Safe to run any number of times; touches apt only when something is absent.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
which=${1:-test}
lists=("$here/packages.txt")
case $which in
run) ;;
test) lists+=("$here/packages-test.txt") ;;
*)
  echo "usage: $0 [run|test]" >&2
  exit 64
  ;;
esac
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "${lists[@]}" | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "$which" = test ] || exit 0

# The formats are tested under the locales users run (the C library's and
# Qt's numbers differ from the C locale's there), so those must be generated.
# Enabled in /etc/locale.gen too, so a later locale-gen keeps them.
locales_missing=()
for name in vi_VN en_US; do
  locale -a 2>/dev/null | grep -qix "${name}\.utf-\?8" || locales_missing+=("$name")
done
if [ ${#locales_missing[@]} -gt 0 ]; then
  echo "Generating locales: ${locales_missing[*]}"
  for name in "${locales_missing[@]}"; do
    if grep -q "^# *${name}\.UTF-8 UTF-8" /etc/locale.gen; then
      "${sudo_cmd[@]}" sed -i "s/^# *\(${name}\.UTF-8 UTF-8\)/\1/" /etc/locale.gen
    elif ! grep -q "^${name}\.UTF-8 UTF-8" /etc/locale.gen; then
      echo "${name}.UTF-8 UTF-8" | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
    fi
  done
  "${sudo_cmd[@]}" locale-gen
fi
