#!/usr/bin/env bash
# --quiet: the same results (standard output, -o file, dot plot) as without it, and
# on standard error only the warnings and errors: no progress dots or lines, stage
# messages or run report, whichever way the search runs.
#   bash tests/cli/quiet.sh <dorv> <source-dir>
set -u
dorv=$1; src=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

q=$src/examples/query.fa
s=$src/examples/subject.fa
# Two query records, so that -S 0 searches one after the other.
{ cat "$q"; printf '>second\n'; sed -n '2,40p' "$s"; } >"$work/q2.fa"
s0_warning='* Warning : "the -S 0 parameter enumerates all the first file chunks, indexing one at a time : it can be slow !!" '

# name|options|what --quiet leaves on standard error: "none", "s0" (the -S 0
# warning alone) or "warnings" (the warning lines of the run without --quiet).
cases=(
    "one query|-S 1 $q $s|none"
    "one strand|-S 1 -r 1 -d 3 $q $s|none"
    "self comparison|-S 1 $q|none"
    "every query|$work/q2.fa $s|s0"
    "threads, one query|--threads 3 -S 1 $q $s|none"
    "threads, every query|--threads 2 -d 2 $work/q2.fa $s|s0"
    "dot plot|--dotplot $work/DOT -S 1 $q $s|none"
    "output file|-o $work/OUT -S 1 -d 5 $q $s|none"
    "-O limit|-O 1 -d 3 $q $s|warnings"
    "-O limit, threads|--threads 2 -O 1 -d 3 $q $s|warnings"
)

# The warnings of a run, one per line, in a fixed order: with both strands
# searched at once the two workers' messages may come in either order.
warnings_of() { grep -o -e '\* Warning : ".*" ' -e 'the score threshold is now = [0-9]*' "$1" | sort; }

for entry in "${cases[@]}"; do
    IFS='|' read -r name options expected <<<"$entry"
    # shellcheck disable=SC2086
    "$dorv" ${options//DOT/plain.svg} >"$work/plain.out" 2>"$work/plain.err"
    plain_status=$?
    [ -f "$work/OUT" ] && mv "$work/OUT" "$work/plain.file"
    # shellcheck disable=SC2086
    "$dorv" --quiet ${options//DOT/quiet.svg} >"$work/quiet.out" 2>"$work/quiet.err"
    quiet_status=$?
    [ "$plain_status" -eq 0 ] && [ "$quiet_status" -eq 0 ] ||
        fail "$name: exit status $plain_status without --quiet, $quiet_status with it"
    cmp -s "$work/plain.out" "$work/quiet.out" || fail "$name: standard output differs"
    # Without --quiet the run report closes standard error.
    grep -q 'real-time spent' "$work/plain.err" || fail "$name: no run report without --quiet"
    case $expected in
    none) [ -s "$work/quiet.err" ] && { fail "$name: standard error not empty"; head -5 "$work/quiet.err"; } ;;
    s0) printf '%s\n' "$s0_warning" | cmp -s - "$work/quiet.err" ||
            { fail "$name: standard error is not the -S 0 warning alone"; head -5 "$work/quiet.err"; } ;;
    warnings)
        [ -n "$(warnings_of "$work/plain.err" | grep 'score threshold')" ] ||
            fail "$name: the case reaches no -O limit"
        # Each warning whole on its own line, nothing else, no blank line.
        diff <(warnings_of "$work/plain.err") <(sort "$work/quiet.err") >/dev/null ||
            { fail "$name: standard error is not the warnings"; head -5 "$work/quiet.err"; } ;;
    esac
    if [ -f "$work/plain.svg" ]; then
        # The picture shows the command line, which differs.
        cmp -s <(grep -v -F "$dorv" "$work/plain.svg") <(grep -v -F "$dorv" "$work/quiet.svg") ||
            fail "$name: dot plot differs"
        rm -f "$work/plain.svg" "$work/quiet.svg"
    fi
    if [ -f "$work/plain.file" ]; then
        cmp -s "$work/plain.file" "$work/OUT" || fail "$name: -o file differs"
        [ -s "$work/OUT" ] || fail "$name: -o file empty"
        rm -f "$work/plain.file" "$work/OUT"
    fi
done

# A comparison in parts: the parts and the gather say nothing but warnings.
mkdir "$work/parts"
for k in 1 2; do
    "$dorv" --quiet --part $k/2 -o "$work/parts/p$k" -S 1 "$q" "$s" >"$work/out" 2>"$work/err" ||
        fail "part $k: exit status $?"
    [ -s "$work/err" ] && fail "part $k: standard error not empty"
    [ -s "$work/out" ] && fail "part $k: standard output not empty"
done
"$dorv" -S 1 -d 3 "$q" "$s" >"$work/whole.out" 2>/dev/null
"$dorv" --quiet --gather "$work/parts" -S 1 -d 3 "$q" "$s" >"$work/gather.out" 2>"$work/err" ||
    fail "gather: exit status $?"
[ -s "$work/err" ] && fail "gather: standard error not empty"
cmp -s "$work/whole.out" "$work/gather.out" || fail "gather: results differ from one run"

# Errors are still shown, with status 1: a read error during the run, and an option error.
: >"$work/empty.fa"
"$dorv" --quiet -S 1 "$q" "$work/empty.fa" >"$work/out" 2>"$work/err"
status=$?
[ $status -eq 1 ] || fail "empty file: exit status $status"
printf '* Error : empty file "%s"\n' "$work/empty.fa" | cmp -s - "$work/err" ||
    { fail "empty file: not the error message"; cat "$work/err"; }
"$dorv" --quiet=yes "$q" >"$work/out" 2>"$work/err"
status=$?
[ $status -eq 1 ] || fail "--quiet=yes: exit status $status"
grep -qx '\* Error : --quiet takes no value' "$work/err" || fail "--quiet=yes: no error message"

[ $failures -eq 0 ] || exit 1
echo "quiet: ${#cases[@]} runs and the parts compared"
