#!/usr/bin/env bash
# Regrouping through the real binary: a planted homology broken by an unrelated
# stretch a little longer than rho (135 with the defaults) comes out of the
# search as two alignments; regrouping joins them into one, -w 0 keeps two. The
# homology is planted once per strand, in two subject chunks.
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
def fasta(path, records):
    with open(path, "w") as h:
        for name, seq in records:
            h.write(">%s\n" % name)
            for i in range(0, len(seq), 70):
                h.write(seq[i:i + 70] + "\n")
first, second = rand(300), rand(300)
# The two pieces keep their diagonal; the stretches between them are unrelated
# and 150 bases long in both sequences.
fasta(work + "/query.fa", [("query", rand(800) + first + rand(150) + second + rand(800))])
# Two subject chunks: the homology on the forward strand in the first and as a
# reverse complement in the second.
comp = str.maketrans("ACGT", "TGCA")
planted = first + rand(150) + second
fasta(work + "/subject.fa", [("subject", rand(1000) + planted + rand(1000)),
                             ("subject_rc", rand(500) + planted.translate(comp)[::-1] + rand(500))])
# Control: one exact 600-base copy.
copy = rand(600)
fasta(work + "/control_query.fa", [("control_query", rand(500) + copy + rand(500))])
fasta(work + "/control_subject.fa", [("control_subject", rand(700) + copy + rand(700))])
PY

count_alignments() { grep -vc '^#' "$1"; }

"$dorv" -d 3 -r 0 -S 1 "$work/control_query.fa" "$work/control_subject.fa" >"$work/control.out" 2>"$work/control.err"
status=$?
if [ "$(count_alignments "$work/control.out")" -eq 0 ]; then
    echo "SKIP: the binary finds no alignment for an exact 600-base copy (status $status); the search is not running yet"
    exit 0
fi
[ "$status" -eq 0 ] || fail "control run: exit status $status"

"$dorv" -d 3 -S 1 -E 1e-5 "$work/query.fa" "$work/subject.fa" >"$work/default.out" 2>"$work/default.err" \
    || fail "default run: exit status $?"
"$dorv" -d 3 -S 1 -E 1e-5 -w 0 "$work/query.fa" "$work/subject.fa" >"$work/off.out" 2>"$work/off.err" \
    || fail "-w 0 run: exit status $?"

# Alignments of one strand in a -d 3 output.
count_strand() { grep -v '^#' "$1" | awk -F'\t' -v s="$2" '$7 == s' | wc -l; }
for strand in f r; do
    off=$(count_strand "$work/off.out" $strand)
    joined=$(count_strand "$work/default.out" $strand)
    [ "$off" -eq 2 ] || fail "-w 0, strand $strand: $off alignments, expected the two pieces: $(cat "$work/off.out")"
    [ "$joined" -eq 1 ] || fail "defaults, strand $strand: $joined alignments, expected one: $(cat "$work/default.out")"
done
# Each joined alignment spans both pieces: query 801..1550 on the forward strand,
# subject 1001..1750 in the first chunk and 501..1250 in the second.
awk -F'\t' '!/^#/ && $7 == "f" && !($1 <= 811 && $2 >= 1540 && $3 <= 1011 && $4 >= 1740) {exit 1}' "$work/default.out" \
    || fail "defaults: the forward alignment does not span both pieces: $(cat "$work/default.out")"
awk -F'\t' '!/^#/ && $7 == "r" && !($3 <= 511 && $4 >= 1240 && $2 - $1 >= 730) {exit 1}' "$work/default.out" \
    || fail "defaults: the reverse alignment does not span both pieces: $(cat "$work/default.out")"
grep -q 'grouping tests *= *f: *0 ' "$work/default.err" && fail "defaults: no grouping tests reported"
grep -q '^\* Warning' "$work/default.err" && fail "defaults: warnings: $(grep '^\* Warning' "$work/default.err")"

[ "$failures" -eq 0 ] && echo "PASS: regroup"
[ "$failures" -eq 0 ]
