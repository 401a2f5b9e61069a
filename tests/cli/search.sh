#!/usr/bin/env bash
# End-to-end searches through the real binary on small generated fixtures.
#   bash tests/cli/search.sh <dorv> <source-dir>
set -u
dorv=$1; src=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
rng = random.Random(5)
comp = str.maketrans("ACGT", "TGCA")
def rand(n): return "".join(rng.choice("ACGT") for _ in range(n))
def fasta(path, records):
    with open(path, "w") as h:
        for name, seq in records:
            h.write(">%s\n" % name)
            for i in range(0, len(seq), 70):
                h.write(seq[i:i + 70] + "\n")
# Three unrelated chunks of distinct lengths.
fasta(work + "/chunks.fa", [("c1", rand(1500)), ("c2", rand(2000)), ("c3", rand(2500))])
# One chunk: an exact forward repeat 3000 bases apart and a reverse-complement copy.
unit = rand(400); rc = rand(500)
seq = rand(1000) + unit + rand(2600) + unit + rand(1000) + rc + rand(1500) + rc.translate(comp)[::-1] + rand(1000)
fasta(work + "/self.fa", [("self", seq)])
# A tandem pair: two copies directly one after the other.
fasta(work + "/tandem.fa", [("tandem", rand(800) + unit + unit + rand(800))])
PY

# Two files: every planted segment of the bundled example is found on its strand.
"$dorv" -d 3 "$src/examples/query.fa" "$src/examples/subject.fa" >"$work/two.out" 2>"$work/two.err"
[ $? -eq 0 ] || fail "two files: exit status"
found=$(python3 "$src/bench/score_hits.py" "$src/examples/planted.tsv" dorv3 "$work/two.out")
[ "$found" = "3 3" ] || fail "two files: planted segments found: $found"

# Several chunks of one file: each chunk aligns with itself over its whole length.
"$dorv" -d 3 "$work/chunks.fa" >"$work/chunks.out" 2>"$work/chunks.err" || fail "chunks: exit status"
for n in 1500 2000 2500; do
    grep -qP "^1\t$n\t1\t$n\t$n\t$n\tf\t" "$work/chunks.out" || fail "chunks: no self alignment of the $n-base chunk"
done
# -S selects one query chunk; -r 0 and -r 1 keep one strand.
"$dorv" -d 3 -S 2 -r 0 "$work/chunks.fa" >"$work/s2.out" 2>"$work/s2.err" || fail "-S 2: exit status"
grep -qP "^1\t2000\t1\t2000\t" "$work/s2.out" || fail "-S 2: chunk 2 not aligned with itself"
grep -qP "^1\t1500\t1\t1500\t" "$work/s2.out" && fail "-S 2: chunk 1 searched"
grep -qP "\tr\t" "$work/s2.out" && fail "-r 0: reverse strand reported"
grep -q "grouping   ....  finished" "$work/s2.err" || fail "-S 2: stage messages missing"
"$dorv" -d 3 -r 1 "$work/chunks.fa" >"$work/r1.out" 2>"$work/r1.err" || fail "-r 1: exit status"
grep -qP "\tf\t" "$work/r1.out" && fail "-r 1: forward strand reported"

# One chunk against itself: the repeat once (earlier copy as query), the
# reverse-complement copy once, no trivial self alignment.
"$dorv" -d 3 -E 1e-10 "$work/self.fa" >"$work/self.out" 2>"$work/self.err" || fail "self: exit status"
forward=$(grep -cP "\tf\t" "$work/self.out")
reverse=$(grep -cP "\tr\t" "$work/self.out")
[ "$forward" -eq 1 ] || fail "self: $forward forward alignments, expected 1"
[ "$reverse" -eq 1 ] || fail "self: $reverse reverse alignments, expected 1"
awk -F'\t' '/^#/ {next} $7 == "f" && !($1 <= 1010 && $2 >= 1390 && $3 <= 4010 && $4 >= 4390) {exit 1}' "$work/self.out" \
    || fail "self: forward repeat at the wrong place: $(cat "$work/self.out")"
awk -F'\t' '$1 == 1 && $3 == 1 {exit 1}' "$work/self.out" || fail "self: trivial self alignment"
# The tandem copies 400 bases apart are found with the default -T and not with -T 500.
"$dorv" -d 3 -r 0 -E 1e-10 "$work/tandem.fa" >"$work/tandem.out" 2>/dev/null || fail "tandem: exit status"
[ "$(grep -vc '^#' "$work/tandem.out")" -ge 1 ] || fail "tandem: copies not found with -T 16"
"$dorv" -d 3 -r 0 -E 1e-10 -T 500 "$work/tandem.fa" >"$work/tandem500.out" 2>/dev/null || fail "tandem -T 500: exit status"
[ "$(grep -vc '^#' "$work/tandem500.out")" -eq 0 ] || fail "tandem: found with -T 500: $(cat "$work/tandem500.out")"

# Formats 0 and 3 print the same alignments with matching coordinates.
"$dorv" -d 0 "$src/examples/query.fa" "$src/examples/subject.fa" >"$work/two0.out" 2>/dev/null || fail "-d 0: exit status"
python3 - "$work/two0.out" "$work/two.out" 6000 <<'PY' || fail "formats 0 and 3 disagree"
import re, sys
zero = [l for l in open(sys.argv[1]) if l.startswith("*(")]
three = [l.split("\t") for l in open(sys.argv[2]) if l.strip() and not l.startswith("#")]
L = int(sys.argv[3])
assert len(zero) == len(three), (len(zero), len(three))
for z, t in zip(zero, three):
    m = re.match(r"\*\((\d+)-(\d+)\)\((\d+)-(\d+)\) Ev: \S+ s: (\d+)/(\d+) ([fr])$", z.strip())
    assert m, z
    a, b, c, d, lq, ls, strand = m.groups()
    a, b, c, d, lq, ls = map(int, (a, b, c, d, lq, ls))
    q1, q2, s1, s2, tlq, tls, tstrand = int(t[0]), int(t[1]), int(t[2]), int(t[3]), int(t[4]), int(t[5]), t[6]
    assert strand == tstrand and (lq, ls) == (tlq, tls) and (c, d) == (s1, s2), (z, t)
    if strand == "f":
        assert (a, b) == (q1, q2) and b - a + 1 == lq, (z, t)
    else:
        assert (a, b) == (q2, q1) and a - b + 1 == lq and a <= L, (z, t)
PY

# -c 1 adds the single-hit lines and relabels the chaining time.
"$dorv" -d 3 -c 1 "$src/examples/query.fa" "$src/examples/subject.fa" >/dev/null 2>"$work/c1.err" || fail "-c 1: exit status"
grep -q "# single hit tests =" "$work/c1.err" || fail "-c 1: single hit tests line missing"
grep -q "ch./h.(+) cpu-time" "$work/c1.err" || fail "-c 1: chaining label"

# A run prints exactly 80 progress dots, whatever the strands.
for strands in 0 2; do
    "$dorv" -d 3 -r $strands "$work/chunks.fa" "$src/examples/subject.fa" >/dev/null 2>"$work/dots.err"
    dots=$(sed -n '1,/^-------/p' "$work/dots.err" | grep -v '^\*' | tr -cd '.' | wc -c)
    [ "$dots" -eq 80 ] || fail "-r $strands: $dots progress dots"
done

[ $failures -eq 0 ] && echo "search: all checks passed"
exit $failures
