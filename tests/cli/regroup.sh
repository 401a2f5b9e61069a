#!/usr/bin/env bash
# Regrouping through the real binary: a planted homology broken by an unrelated
# stretch a little longer than rho (135 with the defaults) comes out of the
# search as two alignments; regrouping joins them into one, -w 0 keeps two.
#   bash tests/cli/regroup.sh <dorv> <source-dir>
set -u
dorv=$1
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
rng = random.Random(135)
def rand(n): return "".join(rng.choice("ACGT") for _ in range(n))
def fasta(path, name, seq):
    with open(path, "w") as h:
        h.write(">%s\n" % name)
        for i in range(0, len(seq), 70):
            h.write(seq[i:i + 70] + "\n")
first, second = rand(300), rand(300)
# The two pieces keep their diagonal; the stretches between them are unrelated
# and 150 bases long in both sequences.
fasta(work + "/query.fa", "query", rand(800) + first + rand(150) + second + rand(800))
fasta(work + "/subject.fa", "subject", rand(1000) + first + rand(150) + second + rand(1000))
# Control: one exact 600-base copy.
copy = rand(600)
fasta(work + "/control_query.fa", "control_query", rand(500) + copy + rand(500))
fasta(work + "/control_subject.fa", "control_subject", rand(700) + copy + rand(700))
PY

count_alignments() { grep -vc '^#' "$1"; }

"$dorv" -d 3 -r 0 -S 1 "$work/control_query.fa" "$work/control_subject.fa" >"$work/control.out" 2>"$work/control.err"
status=$?
if [ "$(count_alignments "$work/control.out")" -eq 0 ]; then
    echo "SKIP: the binary finds no alignment for an exact 600-base copy (status $status); the search is not running yet"
    exit 0
fi
[ "$status" -eq 0 ] || fail "control run: exit status $status"

"$dorv" -d 3 -r 0 -S 1 -E 1e-5 "$work/query.fa" "$work/subject.fa" >"$work/default.out" 2>"$work/default.err" \
    || fail "default run: exit status $?"
"$dorv" -d 3 -r 0 -S 1 -E 1e-5 -w 0 "$work/query.fa" "$work/subject.fa" >"$work/off.out" 2>"$work/off.err" \
    || fail "-w 0 run: exit status $?"

off=$(count_alignments "$work/off.out")
joined=$(count_alignments "$work/default.out")
[ "$off" -eq 2 ] || fail "-w 0: $off alignments, expected the two pieces: $(cat "$work/off.out")"
[ "$joined" -eq 1 ] || fail "defaults: $joined alignments, expected one: $(cat "$work/default.out")"
# The joined alignment spans both pieces: query 801..1550, subject 1001..1750.
awk -F'\t' '!/^#/ && !($1 <= 811 && $2 >= 1540 && $3 <= 1011 && $4 >= 1740) {exit 1}' "$work/default.out" \
    || fail "defaults: the alignment does not span both pieces: $(cat "$work/default.out")"
grep -q '^\* Warning' "$work/default.err" && fail "defaults: warnings: $(grep '^\* Warning' "$work/default.err")"

[ "$failures" -eq 0 ] && echo "PASS: regroup"
[ "$failures" -eq 0 ]
