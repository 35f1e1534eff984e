#!/usr/bin/env bash
# Builds Kesto, installs it for this user and starts it.
#
#   scripts/run.sh [kesto arguments...]
#
# Installs the missing Debian packages (scripts/install-deps.sh), builds the
# program and the browser host into build-run/, installs them with the
# extension into a user prefix (KESTO_PREFIX, default ~/.local), puts the
# desktop entry and the icon into the user's data folder (XDG_DATA_HOME,
# default ~/.local/share), where the desktop looks for them whatever the
# prefix, registers them and the kesto: link scheme where the desktop tools
# exist, and starts kesto with the given arguments.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
prefix=${KESTO_PREFIX:-$HOME/.local}
build=$root/build-run
# A relative XDG_DATA_HOME is to be ignored, as an unset one.
data_home=${XDG_DATA_HOME:-}
case $data_home in
    /*) ;;
    *) data_home=$HOME/.local/share ;;
esac

"$here/install-deps.sh" run
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTO_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
# CMAKE_BUILD_PARALLEL_LEVEL, when set, limits the build's jobs.
cmake --build "$build" --target kesto kesto-host --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --install "$build" --component program >/dev/null
# The entry names the program by its full path under the prefix, so it may
# live anywhere: staged, then copied into the data folder.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --component desktop --prefix "$stage" >/dev/null
mkdir -p "$data_home"
cp -R "$stage/share/." "$data_home/"
rm -rf "$stage"
trap - EXIT

applications=$data_home/applications
if command -v update-desktop-database >/dev/null; then
    update-desktop-database "$applications" 2>/dev/null || true
fi
if command -v xdg-mime >/dev/null; then
    xdg-mime default kesto.desktop x-scheme-handler/kesto 2>/dev/null || true
fi
if command -v gtk-update-icon-cache >/dev/null && [ -f "$data_home/icons/hicolor/index.theme" ]; then
    gtk-update-icon-cache -q "$data_home/icons/hicolor" 2>/dev/null || true
fi

echo "Installed into $prefix; starting $prefix/bin/kesto"
exec "$prefix/bin/kesto" "$@"
