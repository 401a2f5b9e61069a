#!/usr/bin/env bash
# A file name "-" reads standard input: a pipe, plain or gzip, or a redirected file
# (read from where it stands, never rewound), in either position, gives the same
# results as the file itself. "-" for both files is refused, and so are the cases
# where the input cannot be read or would be overwritten.
#   bash tests/cli/standard_input.sh <dorv> <source-dir>
set -u
dorv=$1; src=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

q=$src/examples/query.fa
s=$src/examples/subject.fa
gzip -c "$q" >"$work/q.fa.gz"
gzip -c "$s" >"$work/s.fa.gz"
# The query behind a line that the shell reads before dorv starts.
{ printf 'not a sequence line\n'; cat "$q"; } >"$work/behind.fa"

# same <name> <reference options> <command>: the command's standard output is that of
# dorv with the reference options, and it exits with 0.
same() {
    local name=$1 reference=$2 command=$3
    # shellcheck disable=SC2086
    "$dorv" $reference >"$work/want" 2>/dev/null
    bash -c "$command" >"$work/got" 2>"$work/err"
    local status=$?
    [ $status -eq 0 ] || { fail "$name: exit status $status"; head -3 "$work/err"; }
    [ -s "$work/want" ] || fail "$name: no reference results"
    cmp -s "$work/want" "$work/got" || fail "$name: results differ from the files'"
}

D=$dorv
for d in 1 3; do
    same "first, pipe, -d $d" "-d $d $q $s" "cat '$q' | '$D' -d $d - '$s'"
    same "first, gzip pipe, -d $d" "-d $d $q $s" "cat '$work/q.fa.gz' | '$D' -d $d - '$s'"
    same "second, pipe, -d $d" "-d $d $q $s" "cat '$s' | '$D' -d $d '$q' -"
    same "second, gzip pipe, -d $d" "-d $d $q $s" "cat '$work/s.fa.gz' | '$D' -d $d '$q' -"
done
same "first, redirected file" "-d 3 $q $s" "'$D' -d 3 - '$s' <'$q'"
same "second, redirected gzip file" "-d 3 $q $s" "'$D' -d 3 '$q' - <'$work/s.fa.gz'"
same "redirected file read from its offset" "-d 3 $q $s" \
    "{ read -r line; '$D' -d 3 - '$s'; } <'$work/behind.fa'"
# Standard input redirected from the other file but read from further on is not that file.
same "the other file, read from its offset" "-d 3 $q $work/behind.fa" \
    "{ read -r line; '$D' -d 3 - '$work/behind.fa'; } <'$work/behind.fa'"
same "one file, self comparison" "-d 3 $q" "cat '$q' | '$D' -d 3 -"
same "the same file as the other" "-d 3 $q $q" "'$D' -d 3 - '$q' <'$q'"
same "threads" "-d 3 $q $s" "cat '$work/q.fa.gz' | '$D' --threads 3 -d 3 - '$s'"

# The run report names standard input "-".
cat "$q" | "$dorv" -S 1 - "$s" >/dev/null 2>"$work/err"
grep -q '^  first DNA file : "-", 1 chunk(s)' "$work/err" || fail "run report: \"-\" not named"

# A split comparison: parts and gather each read their query from standard input.
mkdir "$work/parts"
for k in 1 2; do
    gzip -dc "$work/q.fa.gz" | "$dorv" --quiet --part $k/2 -o "$work/parts/p$k" - "$s" 2>/dev/null ||
        fail "part $k from standard input: exit status $?"
done
"$dorv" -d 3 "$q" "$s" >"$work/want" 2>/dev/null
"$dorv" --quiet --gather "$work/parts" -d 3 - "$s" <"$q" >"$work/got" 2>/dev/null ||
    fail "gather from standard input: exit status $?"
cmp -s "$work/want" "$work/got" || fail "gather from standard input: results differ"

# refused <name> <expected error line> <command>: status 1, nothing on standard
# output, the error line on standard error.
refused() {
    local name=$1 error=$2 command=$3
    bash -c "$command" >"$work/out" 2>"$work/err"
    local status=$?
    [ $status -eq 1 ] || fail "$name: exit status $status"
    [ -s "$work/out" ] && fail "$name: standard output not empty"
    grep -qxF -- "$error" "$work/err" || { fail "$name: no \"$error\""; head -3 "$work/err"; }
}
refused "- twice" '* Error : standard input ("-") is named for both files: it can be read only once' \
    "'$D' - - <'$q'"
refused "- twice, with options" \
    '* Error : standard input ("-") is named for both files: it can be read only once' \
    "cat '$q' | '$D' -d 3 - -S 1 -"
refused "closed standard input" '  Can'"'"'t open file "-"' "'$D' - '$s' <&-"
refused "empty standard input" '* Error : empty file "-"' "'$D' - '$s' </dev/null"
cp "$q" "$work/copy.fa"
refused "results over the redirected input" \
    "* Error : the output file \"$work/copy.fa\" is the input file \"-\": not overwritten" \
    "'$D' -o '$work/copy.fa' - '$s' <'$work/copy.fa'"
cmp -s "$q" "$work/copy.fa" || fail "results over the redirected input: the input changed"

[ $failures -eq 0 ] || exit 1
echo "standard input: every case passed"
