#!/usr/bin/env bash
# The README's examples on the bundled pair still say what the binary does: every line
# quoted in "Format reference" is a line of that format's output, and the chance hits
# that "Reading the results" describes are the ones the default run writes.
#   bash tests/cli/readme_examples.sh <dorv> <source-dir>
set -u
dorv=$1; src=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
query=$src/examples/query.fa
subject=$src/examples/subject.fa

for d in 0 1 2 3 4 5; do
    "$dorv" -d $d "$query" "$subject" >"$work/d$d.out" 2>/dev/null || fail "-d $d: exit status"
done

# The code blocks of the section, each under its "**`-d N`**" paragraph, as
# "N<tab>line" lines.
python3 - "$src/README.md" >"$work/quoted" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
start = text.index("\n## Format reference\n")
end = text.index("\n## ", start + 1)
fmt = None
inside = False
for line in text[start:end].split("\n"):
    if line.startswith("```"):
        inside = not inside
        continue
    if inside:
        print("%s\t%s" % (fmt, line))
        continue
    m = re.match(r"\*\*`-d (\d)`\*\*", line)
    if m:
        fmt = m.group(1)
PY
[ "$(cut -f1 "$work/quoted" | sort -u | tr -d '\n')" = 012345 ] ||
    fail "Format reference: not one quoted block for each of -d 0 to 5"
while IFS=$'\t' read -r d line; do
    grep -qxF -- "$line" "$work/d$d.out" || fail "-d $d: README line not in the output: $line"
done <"$work/quoted"
# The quoted -d 1 block is the start of the output, ruler spacing included.
grep -P '^1\t' "$work/quoted" | cut -f2- >"$work/d1.quoted"
head -n "$(wc -l <"$work/d1.quoted")" "$work/d1.out" | cmp -s - "$work/d1.quoted" ||
    fail "-d 1: the README's block is not the start of the output"

# Default -E 10: 8 alignments, of which those with E < 1e-10 are the planted ones and
# the other four have E-values of 0.01 and more; -E 0.001 keeps the planted ones only.
tail -n +2 "$work/d3.out" >"$work/all.tsv"
[ "$(wc -l <"$work/all.tsv")" -eq 8 ] || fail "-E 10: $(wc -l <"$work/all.tsv") alignments, not 8"
awk -F'\t' '$9 >= 0.01' "$work/all.tsv" >"$work/chance.tsv"
[ "$(wc -l <"$work/chance.tsv")" -eq 4 ] || fail "-E 10: $(wc -l <"$work/chance.tsv") chance hits, not 4"
"$dorv" -E 0.001 -d 3 "$query" "$subject" >"$work/strict.out" 2>/dev/null || fail "-E 0.001: exit status"
[ "$(tail -n +2 "$work/strict.out" | wc -l)" -eq 4 ] || fail "-E 0.001: not 4 alignments"
found=$(python3 "$src/bench/score_hits.py" "$src/examples/planted.tsv" dorv3 "$work/strict.out")
[ "$found" = "3 3" ] || fail "-E 0.001: planted segments found: $found"
found=$(python3 "$src/bench/score_hits.py" "$src/examples/planted.tsv" dorv3 "$work/chance.tsv")
[ "$found" = "0 3" ] || fail "the chance hits cover planted segments: $found"

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "readme examples: ok"
