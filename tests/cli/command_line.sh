#!/usr/bin/env bash
# Command-line behaviour of the real binary: usage text, version line, exit
# statuses and option errors. Runs only cases that end before any input is read.
# Usage: command_line.sh <path-to-dorv> <source-dir>
set -u

dorv=$1
source_dir=$2
usage_file="$source_dir/tests/cli/expected/usage.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# Errors print the designed usage text alone: -h adds the long-option block.
designed_usage="$work/designed_usage"
awk '/^\*  long options/ { exit } { print }' "$usage_file" | sed '${/^$/d}' >"$designed_usage"

fail() {
    echo "FAIL: $1" >&2
    failures=$((failures + 1))
}

# run <name> <expected status> <expected stderr file> -- args...
# Checks the status, that standard output is empty and that standard error is
# byte-identical to the expected file.
run() {
    local name=$1 status=$2 expected=$3
    shift 4
    "$dorv" "$@" >"$work/out" 2>"$work/err"
    local got=$?
    [ "$got" -eq "$status" ] || fail "$name: exit status $got, expected $status"
    [ -s "$work/out" ] && fail "$name: unexpected standard output"
    if ! cmp -s "$work/err" "$expected"; then
        fail "$name: standard error differs"
        diff "$expected" "$work/err" | head -20 >&2
    fi
}

# error_text <message line>: the expected standard error of an option error.
error_text() {
    printf '** ERROR:\n  %s\n' "$1" >"$work/expected"
    cat "$designed_usage" >>"$work/expected"
}

printf '>a\nACGT\n' >"$work/a.mfas"

run help 0 "$usage_file" -- -h
run help_long 0 "$usage_file" -- --help
run help_stops_the_parse 0 "$usage_file" -- -h -d 9 "$work/missing.mfas"

printf 'version 1.14\n' >"$work/version"
run version 0 "$work/version" -- -v
run version_long 0 "$work/version" -- --version -X 1000

# Options before -h change the defaults shown.
sed -e 's/Xdrop threshold score (default 25)/Xdrop threshold score (default 40)/' \
    -e 's/(default  "###-#@-##@##,###--#-#--#-###")/(default  "###@,##-#")/' \
    -e 's/(default <64,65536>)/(default <10,20>)/' \
    "$usage_file" >"$work/usage_changed"
cmp -s "$usage_file" "$work/usage_changed" && fail "substitutions did not apply"
run help_shows_current_values 0 "$work/usage_changed" -- -X 40 -p '###@,##_#' -W 10,20 -h

error_text 'No file found ... give at least one file ...'
run no_argument 1 "$work/expected" --
run no_file 1 "$work/expected" -- -d 2

error_text '"-d" is followed by an integer outside the range'
run display_out_of_range 1 "$work/expected" -- -d 6 "$work/a.mfas"

error_text '"--sort" is followed by integers outside the range'
run sort_units_nine 1 "$work/expected" -- --sort 19 "$work/a.mfas"

error_text '"-G" is not followed by an <int>,<int>'
run gaps_single_value 1 "$work/expected" -- -G -16 "$work/a.mfas"

error_text '"--display=1" is not a valid argument'
run equals_form 1 "$work/expected" -- --display=1 "$work/a.mfas"

error_text "Can't open file \"$work/missing.mfas\""
run missing_file 1 "$work/expected" -- "$work/missing.mfas"

error_text "Can't open file \"$work\""
run directory_as_file 1 "$work/expected" -- "$work"

error_text "Too many files : \"$work/a.mfas\" is the third one ..."
run third_file 1 "$work/expected" -- "$work/a.mfas" "$work/a.mfas" "$work/a.mfas"

error_text "Can't create file \"$work/no/such/out.txt\""
run output_not_creatable 1 "$work/expected" -- -o "$work/no/such/out.txt" "$work/a.mfas"

# A name beyond 16384 bytes is shown whole in the error.
long_name=$(printf 'x%.0s' $(seq 20000))
error_text "Can't open file \"$long_name\""
run long_file_name 1 "$work/expected" -- "$long_name"

# The warning of -C comes before the error that stops the parse.
printf '* Warning : "match costs are converted into positive value" \n' >"$work/expected"
printf '** ERROR:\n  No file found ... give at least one file ...\n' >>"$work/expected"
cat "$designed_usage" >>"$work/expected"
run warning_then_error 1 "$work/expected" -- -C -3

if [ "$failures" -ne 0 ]; then
    echo "$failures command-line check(s) failed" >&2
    exit 1
fi
echo "command-line checks passed"
