#!/usr/bin/env bash
# make install puts the program that was built and a manual page that man reads
# without a warning under PREFIX (and DESTDIR); make uninstall takes exactly those
# two files away again.
#   bash tests/cli/install.sh <dorv> <source-dir>
set -u
dorv=$1; src=$2
build=$(cd "$(dirname "$dorv")" && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The program under test, as it is in its build folder: NOBUILD, since building there
# could relink it while other tests run it.
make_in_source() { make -C "$src" BUILD_DIR="$build" NOBUILD=1 "$@" >"$work/make.log" 2>&1 ||
    { fail "make $*: status $?"; tail -20 "$work/make.log"; }; }

# installed <root of the installed tree> <name of the case>
installed() {
    local root=$1 name=$2
    local program=$root/bin/dorv page=$root/share/man/man1/dorv.1
    [ -x "$program" ] || { fail "$name: no program in $root/bin"; return; }
    cmp -s "$program" "$dorv" || fail "$name: the installed program is not the one built"
    [ "$("$program" -v 2>&1)" = "version 1.14" ] || fail "$name: the installed program does not run"
    [ -f "$page" ] || { fail "$name: no manual page in $root/share/man/man1"; return; }
    [ "$(stat -c %a "$page")" = 644 ] || fail "$name: manual page mode $(stat -c %a "$page")"
    MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/page.err"
    [ -s "$work/page.err" ] && { fail "$name: man -l warns"; head -5 "$work/page.err"; }
    grep -q '^DORV(1) ' "$work/page.txt" || fail "$name: man -l shows no DORV(1) page"
    groff -ww -z -man "$page" 2>"$work/groff.err"
    [ -s "$work/groff.err" ] && { fail "$name: groff warns"; head -5 "$work/groff.err"; }
    # man finds it by name in the installed tree.
    [ "$(man -M "$root/share/man" -w dorv 2>/dev/null)" = "$page" ] ||
        fail "$name: man -M does not find the page by name"
}

prefix=$work/prefix
mkdir -p "$prefix/bin"
echo keep >"$prefix/bin/other"
make_in_source install PREFIX="$prefix"
installed "$prefix" "PREFIX"
make_in_source uninstall PREFIX="$prefix"
[ -e "$prefix/bin/dorv" ] && fail "uninstall: the program is still there"
[ -e "$prefix/share/man/man1/dorv.1" ] && fail "uninstall: the manual page is still there"
[ "$(cat "$prefix/bin/other" 2>/dev/null)" = keep ] || fail "uninstall: removed another file"
left=$(find "$prefix" -type f ! -path "$prefix/bin/other")
[ -z "$left" ] || fail "uninstall left files: $left"

# A staged install: DESTDIR in front of PREFIX, as packagers use it.
make_in_source install DESTDIR="$work/stage" PREFIX=/opt/dorv
installed "$work/stage/opt/dorv" "DESTDIR"
make_in_source uninstall DESTDIR="$work/stage" PREFIX=/opt/dorv
left=$(find "$work/stage" -type f)
[ -z "$left" ] || fail "uninstall with DESTDIR left files: $left"

# Nothing built to install: an error, and nothing installed.
make -C "$src" BUILD_DIR="$work/no-build" NOBUILD=1 PREFIX="$work/none" install >"$work/make.log" 2>&1 &&
    fail "install with nothing built: status 0"
grep -q "no program in $work/no-build" "$work/make.log" || fail "install with nothing built: no message"
[ -e "$work/none" ] && fail "install with nothing built: installed something"

[ $failures -eq 0 ] || exit 1
echo "install: PREFIX and DESTDIR installs and uninstalls checked"
