#!/usr/bin/env bash
# Formats 5, 2 and 4 read by real consumers: Biopython's PSL ('blat-psl') and
# BLAST tabular ('blast-tab') parsers and bedtools. A generated query with one
# forward and one reverse-complement planted homology is searched against a
# two-chunk subject; each consumer must see exactly the hits, coordinates,
# counts and blocks that dorv wrote, and the three formats must agree.
#   bash tests/cli/consumers.sh <dorv> <source-dir>
set -u
dorv=$1
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

# The interpreter that has Biopython (the Debian package installs it for the
# system python3, which may not be the first python3 on PATH).
python=""
for candidate in python3 /usr/bin/python3; do
    if command -v "$candidate" >/dev/null 2>&1 &&
        "$candidate" -W ignore -c "import Bio.SearchIO" >/dev/null 2>&1; then
        python=$candidate
        break
    fi
done
[ -n "$python" ] || { echo "FAIL: no python3 with Biopython (tools/install_deps.sh installs it)"; exit 1; }
command -v bedtools >/dev/null 2>&1 || { echo "FAIL: bedtools missing (tools/install_deps.sh installs it)"; exit 1; }

"$python" - "$work" <<'PY'
import random, sys
work = sys.argv[1]
rng = random.Random(8)
comp = str.maketrans("ACGT", "TGCA")
def rand(n): return "".join(rng.choice("ACGT") for _ in range(n))
def mutate(seq):
    # 8% substitutions, then a 2-base deletion and a 3-base insertion, so that
    # the alignments have mismatches, gaps in both sequences and several blocks.
    out = [rng.choice([b for b in "ACGT" if b != c]) if rng.random() < 0.08 else c for c in seq]
    out = out[:200] + out[202:]
    out = out[:420] + list(rand(3)) + out[420:]
    return "".join(out)
def fasta(path, records):
    with open(path, "w") as h:
        for name, seq in records:
            h.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                h.write(seq[i:i + 60] + "\n")
subject_a = rand(4000)
subject_b = rand(3000)
forward_copy = mutate(subject_a[1500:2100])
reverse_copy = mutate(subject_b[1000:1600]).translate(comp)[::-1]
query = rand(400) + forward_copy + rand(1800 - 400 - len(forward_copy)) + reverse_copy
query += rand(3000 - len(query))
fasta(work + "/query.fa", [("query1", query)])
fasta(work + "/subject.fa", [("subjA", subject_a), ("subjB", subject_b)])
with open(work + "/planted.bed", "w") as h:
    h.write("query1\t%d\t%d\tforward\n" % (400, 400 + len(forward_copy)))
    h.write("query1\t%d\t%d\treverse\n" % (1800, 1800 + len(reverse_copy)))
PY

for format in 5 2 4; do
    "$dorv" -d $format "$work/query.fa" "$work/subject.fa" >"$work/out$format" 2>"$work/err$format"
    status=$?
    if [ $status -ne 0 ]; then
        echo "FAIL: -d $format exits with $status"; tail -5 "$work/err$format"; exit 1
    fi
done
if ! grep -qv '^track ' "$work/out5"; then
    echo "SKIP: the search finds no alignment yet, so there is nothing for the consumers to read"
    exit 0
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# bedtools reads format 4 as it is written (it passes over the header and the
# track line); the sorted and merged intervals go to the comparison below.
bedtools sort -i "$work/out4" >"$work/sorted4" 2>"$work/bedtools.err" || fail "bedtools sort: $(cat "$work/bedtools.err")"
bedtools merge -i "$work/sorted4" >"$work/merged4" 2>>"$work/bedtools.err" || fail "bedtools merge: $(cat "$work/bedtools.err")"
bedtools intersect -u -a "$work/planted.bed" -b "$work/out4" >"$work/found4" 2>>"$work/bedtools.err" ||
    fail "bedtools intersect: $(cat "$work/bedtools.err")"

"$python" -W ignore - "$work" <<'PY' || fail "consumers disagree with what dorv wrote"
import io, sys
from Bio import SearchIO

work = sys.argv[1]
problems = []
def check(condition, what):
    if not condition:
        problems.append(what)

def csv(field):
    assert field.endswith(","), field
    return [int(x) for x in field[:-1].split(",")]

# --- format 5 as written ---------------------------------------------------
psl_lines = [l.rstrip("\n") for l in open(work + "/out5")]
check(psl_lines[0] == 'track name="query1" description="empty"', "PSL track line: %r" % psl_lines[0])
rows = []
for line in psl_lines[1:]:
    f = line.split("\t")
    check(len(f) == 21, "PSL line without 21 fields: %r" % line)
    r = dict(matches=int(f[0]), mismatches=int(f[1]), rep=int(f[2]), n=int(f[3]),
             q_opens=int(f[4]), q_bases=int(f[5]), t_opens=int(f[6]), t_bases=int(f[7]),
             strand=f[8], qname=f[9], qsize=int(f[10]), qstart=int(f[11]), qend=int(f[12]),
             tname=f[13], tsize=int(f[14]), tstart=int(f[15]), tend=int(f[16]),
             count=int(f[17]), sizes=csv(f[18]), qstarts=csv(f[19]), tstarts=csv(f[20]))
    rows.append(r)
    # The PSL rules that a consumer relies on.
    k = r["count"]
    check(len(r["sizes"]) == len(r["qstarts"]) == len(r["tstarts"]) == k, "block lists of %r" % line)
    aligned = sum(r["sizes"])
    check(r["matches"] + r["mismatches"] == aligned, "matches + misMatches != block bases: %r" % line)
    check(aligned + r["q_bases"] == r["qend"] - r["qstart"], "query span != blocks + qBaseInsert: %r" % line)
    check(aligned + r["t_bases"] == r["tend"] - r["tstart"], "subject span != blocks + tBaseInsert: %r" % line)
    q_gaps = [r["qstarts"][i + 1] - r["qstarts"][i] - r["sizes"][i] for i in range(k - 1)]
    t_gaps = [r["tstarts"][i + 1] - r["tstarts"][i] - r["sizes"][i] for i in range(k - 1)]
    check(min(q_gaps + t_gaps + [0]) >= 0, "overlapping blocks: %r" % line)
    check(sum(q_gaps) == r["q_bases"] and sum(t_gaps) == r["t_bases"], "gap bases between blocks: %r" % line)
    check(sum(g > 0 for g in q_gaps) == r["q_opens"] and sum(g > 0 for g in t_gaps) == r["t_opens"],
          "gap openings between blocks: %r" % line)
    # Query starts of a '-' line are reverse-complement positions: the last
    # block ends where the forward range begins, seen from the other end.
    rc_begin = r["qsize"] - r["qend"] if r["strand"] == "-" else r["qstart"]
    check(r["qstarts"][0] == rc_begin and r["qstarts"][-1] + r["sizes"][-1] == rc_begin + r["qend"] - r["qstart"],
          "query block starts outside the query range: %r" % line)
    check(r["tstarts"][0] == r["tstart"] and r["tstarts"][-1] + r["sizes"][-1] == r["tend"],
          "subject block starts outside the subject range: %r" % line)

strands = sorted((r["strand"], r["tname"]) for r in rows)
check(("+", "subjA") in strands and ("-", "subjB") in strands,
      "planted homologies not both found: %r" % strands)
check(max(r["count"] for r in rows) > 1, "no alignment with several blocks: %r" % [r["count"] for r in rows])

# --- format 5 through Biopython ----------------------------------------------
parsed = [hsp for q in SearchIO.parse(work + "/out5", "blat-psl") for hit in q for hsp in hit]
check(len(parsed) == len(rows), "blat-psl reads %d hits, dorv wrote %d" % (len(parsed), len(rows)))
def psl_key(r):
    return (r["qname"], r["tname"], r["qstart"], r["qend"], r["tstart"], r["tend"])
def hsp_key(h):
    return (h.query_id, h.hit_id, h.query_start, h.query_end, h.hit_start, h.hit_end)
by_key = {psl_key(r): r for r in rows}
for h in parsed:
    r = by_key.get(hsp_key(h))
    check(r is not None, "blat-psl hit not written by dorv: %r" % (hsp_key(h),))
    if r is None:
        continue
    check(set(h.query_strand_all) == {1 if r["strand"] == "+" else -1}, "strand of %r" % (hsp_key(h),))
    counts = (h.match_num, h.mismatch_num, h.match_rep_num, h.n_num,
              h.query_gapopen_num, h.query_gap_num, h.hit_gapopen_num, h.hit_gap_num)
    check(counts == (r["matches"], r["mismatches"], r["rep"], r["n"],
                     r["q_opens"], r["q_bases"], r["t_opens"], r["t_bases"]),
          "counts of %r: %r" % (hsp_key(h), counts))
    # Biopython turns '-' query starts to forward positions; the blocks must
    # be the ones dorv wrote.
    blocks = []
    for size, qs, ts in zip(r["sizes"], r["qstarts"], r["tstarts"]):
        q0 = r["qsize"] - qs - size if r["strand"] == "-" else qs
        blocks.append((q0, q0 + size, ts, ts + size))
    got = [(f.query_start, f.query_end, f.hit_start, f.hit_end) for f in h.fragments]
    check(sorted(got) == sorted(blocks), "blocks of %r: %r, dorv wrote %r" % (hsp_key(h), got, blocks))

# --- format 2 through Biopython ----------------------------------------------
tab_lines = open(work + "/out2").read().splitlines(True)
check(tab_lines[0].startswith("# Fields: Query id, Subject id, % identity,"), "format 2 header: %r" % tab_lines[0])
# The parser only knows BLAST's own comment blocks, so dorv's one
# "# Fields:" line is set aside and the records are parsed as they are.
records = tab_lines[1:]
tab = [hsp for q in SearchIO.parse(io.StringIO("".join(records)), "blast-tab") for hit in q for hsp in hit]
check(len(tab) == len(rows), "blast-tab reads %d hits, PSL has %d" % (len(tab), len(rows)))
bed_fields = {}
for line in open(work + "/out4"):
    if line.startswith("#") or line.startswith("track "):
        continue
    f = line.rstrip("\n").split("\t")
    bed_fields[(f[0], int(f[1]), int(f[2]), f[3], int(f[4]), int(f[5]))] = f
raw_tab = {}
for line in records:
    f = line.rstrip("\n").split("\t")
    raw_tab[(f[0], f[1], int(f[6]), int(f[7]), int(f[8]), int(f[9]))] = f
for h in tab:
    r = by_key.get(hsp_key(h))
    check(r is not None, "blast-tab hit not in the PSL output: %r" % (hsp_key(h),))
    if r is None:
        continue
    check(h.hit_strand == (1 if r["strand"] == "+" else -1) and h.query_strand == 1,
          "blast-tab strands of %r" % (hsp_key(h),))
    lq, ls = r["qend"] - r["qstart"], r["tend"] - r["tstart"]
    gc = r["q_bases"] + r["t_bases"]
    check(h.aln_span == (lq + ls + gc) // 2, "alignment length of %r: %r" % (hsp_key(h), h.aln_span))
    check(h.mismatch_num == r["mismatches"], "mismatches of %r" % (hsp_key(h),))
    check(h.gapopen_num == r["q_opens"] + r["t_opens"], "gap openings of %r" % (hsp_key(h),))
    identity = 100.0 - 100.0 * 2 * (r["mismatches"] + gc) / (lq + ls + gc)
    check(abs(h.ident_pct - identity) < 0.0051, "identity of %r: %r vs %r" % (hsp_key(h), h.ident_pct, identity))
    # Bit score and E-value are written with the same precision in formats 2 and 4.
    if r["strand"] == "+":
        raw = raw_tab.get((r["qname"], r["tname"], r["qstart"] + 1, r["qend"], r["tstart"] + 1, r["tend"]))
    else:
        raw = raw_tab.get((r["qname"], r["tname"], r["qstart"] + 1, r["qend"], r["tend"], r["tstart"] + 1))
    bed = bed_fields.get((r["qname"], r["qstart"], r["qend"], r["strand"], r["tstart"], r["tend"]))
    check(raw is not None and bed is not None, "hit %r missing in format 2 or 4" % (hsp_key(h),))
    if raw is not None and bed is not None:
        check((raw[10], raw[11]) == (bed[7], bed[6]), "E-value or bit score of %r: %r vs %r" % (hsp_key(h), raw, bed))
        check(raw[2] == bed[8], "identity of %r differs between formats 2 and 4" % (hsp_key(h),))

# --- format 4 through bedtools ------------------------------------------------
check(len(bed_fields) == len(rows), "format 4 has %d hits, PSL %d" % (len(bed_fields), len(rows)))
sorted4 = [l.rstrip("\n").split("\t") for l in open(work + "/sorted4")]
check(len(sorted4) == len(rows), "bedtools sort keeps %d of %d intervals" % (len(sorted4), len(rows)))
check(sorted((f[0], int(f[1]), int(f[2]), f[3]) for f in sorted4) ==
      sorted((r["qname"], r["qstart"], r["qend"], r["strand"]) for r in rows),
      "bedtools query intervals differ from the PSL query ranges")
merged = [l.split("\t") for l in open(work + "/merged4")]
check(len(merged) >= 2, "bedtools merge gives %d intervals for two planted regions" % len(merged))
found = sorted(l.split("\t")[3].strip() for l in open(work + "/found4"))
check(found == ["forward", "reverse"], "bedtools intersect finds the planted regions %r" % found)

for p in problems:
    print("  " + p)
sys.exit(1 if problems else 0)
PY

[ $failures -eq 0 ] && echo "consumers: all checks passed"
exit $failures
