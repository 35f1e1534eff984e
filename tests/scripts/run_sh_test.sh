#!/bin/bash
# scripts/run.sh in temporary homes, with stand-ins for the slow steps (the
# dependency installer, configuring and building, installing the program)
# and for the desktop tools. The desktop entry and the icon are installed by
# the real install rules of this build. Checks where the program and the
# desktop entry end up, what is registered, and that the installed program
# is started with the arguments given.
#
#   run_sh_test.sh SCRIPTS/run.sh BUILD_DIR CMAKE
set -euo pipefail
script=$1
export KESTO_TEST_BUILD=$2 KESTO_TEST_CMAKE=$3

work=$(mktemp -d /tmp/kesto-run-sh.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/bin"
cp "$script" "$work/repo/scripts/run.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/install-deps.sh"

# Configuring remembers the prefix; the program's install lays down a kesto
# that records how it was started; the desktop files come from the real rules.
cat >"$work/bin/cmake" <<'STUB'
#!/bin/bash
set -eu
case "$1" in
    -S)
        build= prefix=
        while [ $# -gt 0 ]; do
            case "$1" in
                -B) build=$2; shift ;;
                -DCMAKE_INSTALL_PREFIX=*) prefix=${1#*=} ;;
            esac
            shift
        done
        mkdir -p "$build"
        echo "$prefix" >"$build/prefix" ;;
    --build) ;;
    --install)
        build=$2; shift 2
        prefix=$(cat "$build/prefix") component=
        while [ $# -gt 0 ]; do
            case "$1" in
                --component) component=$2; shift ;;
                --prefix) prefix=$2; shift ;;
            esac
            shift
        done
        if [ -z "$component" ] || [ "$component" = program ]; then
            mkdir -p "$prefix/bin"
            printf '#!/bin/sh\necho "started $0 $*" >>"$KESTO_TEST_LOG"\n' >"$prefix/bin/kesto"
            chmod +x "$prefix/bin/kesto"
        fi
        if [ -z "$component" ] || [ "$component" = desktop ]; then
            "$KESTO_TEST_CMAKE" --install "$KESTO_TEST_BUILD" --component desktop --prefix "$prefix"
        fi ;;
    *) echo "unexpected cmake $*" >&2; exit 1 ;;
esac
STUB
for tool in update-desktop-database xdg-mime gtk-update-icon-cache; do
    printf '#!/bin/sh\necho "%s $*" >>"$KESTO_TEST_LOG"\n' "$tool" >"$work/bin/$tool"
done
chmod +x "$work"/bin/* "$work/repo/scripts/"*

failures=0
check() {
    if ! eval "$1"; then
        echo "FAIL [$case_name] $2" >&2
        failures=$((failures + 1))
    fi
}

# name | HOME | XDG_DATA_HOME (- for unset) | KESTO_PREFIX (- for unset) | data folder expected | prefix expected
cases=(
    "data home elsewhere|h1|$work/data1|-|$work/data1|$work/h1/.local"
    "data home unset|h2|-|-|$work/h2/.local/share|$work/h2/.local"
    "relative data home ignored|h3|rel/data|-|$work/h3/.local/share|$work/h3/.local"
    "own prefix|h4|$work/data4|$work/opt|$work/data4|$work/opt"
)
for row in "${cases[@]}"; do
    IFS='|' read -r case_name home data prefix expect_data expect_prefix <<<"$row"
    home=$work/$home
    mkdir -p "$home"
    log=$work/$case_name.log
    : >"$log"
    (
        cd "$home"
        export HOME=$home KESTO_TEST_LOG=$log PATH=$work/bin:$PATH
        unset XDG_DATA_HOME KESTO_PREFIX
        [ "$data" = - ] || export XDG_DATA_HOME=$data
        [ "$prefix" = - ] || export KESTO_PREFIX=$prefix
        timeout 60 "$work/repo/scripts/run.sh" --background "a b" >/dev/null
    ) || check false "run.sh failed"
    check '[ -f "$expect_data/applications/kesto.desktop" ]' "no desktop entry in $expect_data"
    check '[ -f "$expect_data/icons/hicolor/scalable/apps/kesto.svg" ]' "no icon in $expect_data"
    check 'grep -q "MimeType=x-scheme-handler/kesto" "$expect_data/applications/kesto.desktop"' \
        "the entry does not claim the kesto: scheme"
    check 'grep -qx "update-desktop-database $expect_data/applications" "$log"' \
        "the entry's folder was not registered: $(cat "$log")"
    check 'grep -qx "xdg-mime default kesto.desktop x-scheme-handler/kesto" "$log"' "no scheme handler set"
    check 'grep -qx "started $expect_prefix/bin/kesto --background a b" "$log"' \
        "the installed program was not started: $(cat "$log")"
    # The desktop files live in the data folder only.
    others=("$home/.local/share")
    [ "$expect_prefix/share" = "$home/.local/share" ] || others+=("$expect_prefix/share")
    for other in "${others[@]}"; do
        [ "$other" = "$expect_data" ] && continue
        check '[ ! -e "$other/applications" ] && [ ! -e "$other/icons" ]' "desktop files under $other"
    done
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "run.sh: all cases pass"
