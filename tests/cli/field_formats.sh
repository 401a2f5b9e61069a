#!/usr/bin/env bash
# The field's formats (--format) read by their own consumers: Biopython (SearchIO
# blast-tab with and without comments, blat-psl; Bio.Align psl, maf, bed, sam),
# pysam, samtools (view, sort, index, depth, calmd), bedtools (intersect -s,
# merge -s, getfasta -s -name), tabix, LAST's maf-convert and maf-sort, and pandas.
# Two query records with descriptions are searched against three subject records
# holding forward and reverse-complement planted homologies. Every consumer must see
# exactly the alignments dorv wrote (count, names, coordinates, strands, identity),
# and one alignment must have the same coordinates in every format. Also checks
# --names, and the errors of bad --format, --names and --bed-side uses.
#   bash tests/cli/field_formats.sh <dorv> <source-dir>
set -u
dorv=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python=/usr/bin/python3
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
for tool in samtools bedtools tabix bgzip maf-convert maf-sort; do
    command -v $tool >/dev/null 2>&1 || { echo "FAIL: $tool missing (tools/install_deps.sh installs it)"; exit 1; }
done
"$python" -W ignore -c "import Bio.SearchIO, Bio.Align, pandas, pysam" 2>/dev/null ||
    { echo "FAIL: $python lacks Biopython, pandas or pysam (tools/install_deps.sh installs them)"; exit 1; }

# --- bad uses: "* Error : " on standard error, nothing on standard output, exit 1 ----
echo ">s" >"$work/tiny.fa"
echo "ACGTACGTACGTACGTACGTACGTACGTACGT" >>"$work/tiny.fa"
while IFS='|' read -r name args; do
    read -r -a argv <<<"$args"
    "$dorv" "${argv[@]}" "$work/tiny.fa" >"$work/out" 2>"$work/err"
    status=$?
    [ $status -eq 1 ] || fail "$name: exit status $status, expected 1"
    grep -q '^\* Error : ' "$work/err" || fail "$name: no '* Error : ' message: $(head -c 200 "$work/err")"
    [ -s "$work/out" ] && fail "$name: wrote results"
done <<'EOF'
unknown format|--format fasta
format then -d|--format paf -d 2
-d then format|-d 1 --format=sam
unknown names value|--names first
bed side without bed6|--format psl --bed-side subject
unknown bed side|--format bed6 --bed-side both
EOF

# --- the inputs -----------------------------------------------------------------------
"$python" - "$work" <<'PY'
import random, sys
work = sys.argv[1]
rng = random.Random(13)
comp = str.maketrans("ACGTacgt", "TGCAtgca")
def rand(n): return "".join(rng.choice("ACGT") for _ in range(n))
def revcomp(s): return s.translate(comp)[::-1]
def mutate(seq, rate):
    # substitutions, then one deletion and one insertion: mismatches, gaps in both
    # sequences and several PSL blocks
    out = [rng.choice([b for b in "ACGT" if b != c]) if rng.random() < rate else c for c in seq]
    cut = len(out) // 3
    out = out[:cut] + out[cut + 2:]
    cut = 2 * len(out) // 3
    out = out[:cut] + list(rand(3)) + out[cut:]
    return "".join(out)
def fasta(path, records):
    with open(path, "w") as h:
        for name, seq in records:
            h.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                h.write(seq[i:i + 60] + "\n")
subjects = [("sA chromosome A", rand(5000)), ("sB", rand(4000)), ("sC\tthird one", rand(3500))]
S = {name.split()[0]: seq for name, seq in subjects}
# (query, subject, subject start, length, strand, rate): what is planted where
plan = {"q1": [("sA", 1500, 700, "+", 0.07), ("sB", 1000, 600, "-", 0.10)],
        "q2": [("sC", 400, 800, "+", 0.08), ("sA", 3600, 500, "-", 0.06)]}
queries, planted = [], []
for q, pieces in plan.items():
    seq = rand(300)
    for s, start, length, strand, rate in pieces:
        copy = mutate(S[s][start:start + length], rate)
        if q == "q1" and strand == "+":
            # N letters (nCount, mismatches in NM) and a lower-case stretch (repMatches)
            copy = copy[:200] + "N" + copy[201:300] + "NN" + copy[302:400] + copy[400:460].lower() + copy[460:]
        if strand == "-":
            copy = revcomp(copy)
        planted.append((q, len(seq), len(seq) + len(copy), s, strand))
        seq += copy + rand(400)
    queries.append((q + " query record " + q, seq))
# A third query without any homology: blast7 reports it with 0 hits.
queries.append(("q3 nothing here", rand(1500)))
fasta(work + "/query.fa", queries)
fasta(work + "/subject.fa", subjects)
with open(work + "/planted.bed", "w") as h:
    for q, a, b, s, strand in planted:
        h.write("%s\t%d\t%d\t%s\t0\t%s\n" % (q, a, b, s, strand))
PY

run() { # run <output> <args...>
    local out=$1
    shift
    "$dorv" "$@" "$work/query.fa" "$work/subject.fa" >"$work/$out" 2>"$work/$out.err" ||
        fail "dorv $* exits with $?: $(tail -3 "$work/$out.err")"
}
for format in paf maf sam blast6 blast7 bed6 psl; do
    run "out.$format" --format $format
done
run out.bed6s --format bed6 --bed-side subject
run out.pafwhole --format paf --names whole
run out.d2first -d 2 --names first-word
run out.d2 -d 2

# --- samtools, bedtools, tabix, LAST ---------------------------------------------------
samtools faidx "$work/subject.fa" && samtools faidx "$work/query.fa" || fail "samtools faidx"
# dorv's SAM comes sorted: view -b and index take it directly.
samtools view -b -o "$work/direct.bam" "$work/out.sam" 2>"$work/view.err" || fail "samtools view: $(cat "$work/view.err")"
samtools index "$work/direct.bam" 2>"$work/index.err" || fail "samtools index of dorv's order: $(cat "$work/index.err")"
samtools sort -o "$work/sorted.bam" "$work/out.sam" 2>"$work/sort.err" || fail "samtools sort: $(cat "$work/sort.err")"
samtools index "$work/sorted.bam" || fail "samtools index after sort"
samtools view -c "$work/sorted.bam" >"$work/count.sam" || fail "samtools view -c"
samtools depth "$work/sorted.bam" >"$work/depth" || fail "samtools depth"
samtools calmd -b "$work/sorted.bam" "$work/subject.fa" >"$work/calmd.bam" 2>"$work/calmd.err" || fail "samtools calmd"
grep -i -E 'different|warn|error' "$work/calmd.err" && fail "samtools calmd complains about dorv's NM/MD"
samtools view "$work/calmd.bam" >"$work/calmd.sam"

bedtools intersect -s -u -a "$work/planted.bed" -b "$work/out.bed6" >"$work/found.same" 2>"$work/bt.err" || fail "bedtools intersect -s: $(cat "$work/bt.err")"
bedtools merge -s -c 6 -o distinct -i "$work/out.bed6" >"$work/merged" 2>"$work/bt.err" || fail "bedtools merge -s: $(cat "$work/bt.err")"
bedtools getfasta -s -name -tab -fi "$work/query.fa" -bed "$work/out.bed6" >"$work/getfasta.q" 2>"$work/bt.err" || fail "bedtools getfasta (query side): $(cat "$work/bt.err")"
bedtools getfasta -s -name -tab -fi "$work/subject.fa" -bed "$work/out.bed6s" >"$work/getfasta.s" 2>"$work/bt.err" || fail "bedtools getfasta (subject side): $(cat "$work/bt.err")"
bgzip -c "$work/out.bed6" >"$work/out.bed6.gz" && tabix -p bed "$work/out.bed6.gz" 2>"$work/tabix.err" || fail "tabix -p bed: $(cat "$work/tabix.err")"
tabix "$work/out.bed6.gz" q1 >"$work/tabix.q1" && tabix "$work/out.bed6.gz" q2 >"$work/tabix.q2" || fail "tabix query"

maf-convert psl "$work/out.maf" >"$work/mc.psl" 2>"$work/mc.err" || fail "maf-convert psl: $(cat "$work/mc.err")"
maf-convert sam "$work/out.maf" >"$work/mc.sam" 2>"$work/mc.err" || fail "maf-convert sam: $(cat "$work/mc.err")"
maf-convert blasttab "$work/out.maf" >"$work/mc.blasttab" 2>"$work/mc.err" || fail "maf-convert blasttab: $(cat "$work/mc.err")"
maf-sort "$work/out.maf" >"$work/sorted.maf" 2>"$work/mc.err" || fail "maf-sort: $(cat "$work/mc.err")"

# --- what each consumer sees -------------------------------------------------------------
"$python" -W ignore - "$work" <<'PY' || fail "consumers disagree with what dorv wrote"
import re, sys
import pandas, pysam
from Bio import Align, SearchIO

work = sys.argv[1]
problems = []
def check(condition, what):
    if not condition:
        problems.append(what)
def lines(name):
    return [l.rstrip("\n") for l in open(work + "/" + name)]
comp = str.maketrans("ACGTacgt", "TGCAtgca")
def revcomp(s): return s.translate(comp)[::-1]
def read_fasta(path):
    seqs, name = {}, None
    for l in open(path):
        l = l.rstrip("\n")
        if l.startswith(">"):
            name = l[1:].split()[0]
            seqs[name] = []
        else:
            seqs[name].append(l)
    return {k: "".join(v) for k, v in seqs.items()}
Q, S = read_fasta(work + "/query.fa"), read_fasta(work + "/subject.fa")

# The reference: dorv's PSL, read field by field. An alignment's key is
# (query, subject, strand, forward query start, end, subject start, end), 0-based.
psl = []
for l in lines("out.psl"):
    f = l.split("\t")
    check(len(f) == 21, "PSL line without 21 fields: %r" % l)
    ints = lambda s: [int(x) for x in s.rstrip(",").split(",")]
    psl.append(dict(match=int(f[0]), mis=int(f[1]), rep=int(f[2]), n=int(f[3]),
                    qgaps=(int(f[4]), int(f[5])), tgaps=(int(f[6]), int(f[7])), strand=f[8],
                    q=f[9], qsize=int(f[10]), qs=int(f[11]), qe=int(f[12]), t=f[13],
                    tsize=int(f[14]), ts=int(f[15]), te=int(f[16]), count=int(f[17]),
                    sizes=ints(f[18]), qstarts=ints(f[19]), tstarts=ints(f[20])))
key = lambda r: (r["q"], r["t"], r["strand"], r["qs"], r["qe"], r["ts"], r["te"])
keys = sorted(key(r) for r in psl)
by_key = {key(r): r for r in psl}
for r in psl:
    # identity as every format reports it: identical columns over all columns
    aligned = sum(r["sizes"])
    r["columns"] = aligned + r["qgaps"][1] + r["tgaps"][1]
    r["ident"] = 100.0 * (r["match"] + r["rep"]) / r["columns"]
    check(r["match"] + r["mis"] + r["rep"] + r["n"] == aligned, "PSL counts != block bases: %r" % (key(r),))
check(len(psl) >= 4, "only %d alignments found" % len(psl))
check({(r["q"], r["strand"]) for r in psl} >= {("q1", "+"), ("q1", "-"), ("q2", "+"), ("q2", "-")},
      "forward and reverse alignments of both queries: %r" % sorted({(r["q"], r["strand"]) for r in psl}))
check(len({r["t"] for r in psl}) == 3, "alignments on all three subjects")
check(max(r["count"] for r in psl) > 1, "no alignment with several blocks")
check(sum(r["n"] for r in psl) >= 3 and sum(r["rep"] for r in psl) >= 40, "N letters and lower case seen")
check(all(k[0] in ("q1", "q2") and k[1] in ("sA", "sB", "sC") for k in keys), "names are first words: %r" % keys[:3])

# --- PSL: Biopython blat-psl and Bio.Align psl, maf-convert psl ------------------------
hsps = [h for q in SearchIO.parse(work + "/out.psl", "blat-psl") for hit in q for h in hit]
got = sorted((h.query_id, h.hit_id, "+" if h.query_strand_all[0] == 1 else "-", h.query_start,
              h.query_end, h.hit_start, h.hit_end) for h in hsps)
check(got == keys, "blat-psl sees %r" % got[:3])
for h in hsps:
    r = by_key[(h.query_id, h.hit_id, "+" if h.query_strand_all[0] == 1 else "-", h.query_start,
                h.query_end, h.hit_start, h.hit_end)]
    check((h.match_num, h.mismatch_num, h.match_rep_num, h.n_num) == (r["match"], r["mis"], r["rep"], r["n"]),
          "blat-psl counts of %r" % (key(r),))
alignments = list(Align.parse(work + "/out.psl", "psl"))
check(len(alignments) == len(psl), "Bio.Align psl reads %d of %d" % (len(alignments), len(psl)))
for a, r in zip(alignments, psl):
    c = a.coordinates
    qs, qe = sorted((int(c[1][0]), int(c[1][-1])))
    check((a.target.id, a.query.id, int(c[0][0]), int(c[0][-1]), qs, qe) == (r["t"], r["q"], r["ts"], r["te"], r["qs"], r["qe"]),
          "Bio.Align psl coordinates of %r" % (key(r),))
def psl_blocks(r):
    return [(r["qstarts"][i], r["tstarts"][i], r["sizes"][i]) for i in range(r["count"])]
mc = {}
for l in lines("mc.psl"):
    f = l.split("\t")
    k = (f[9], f[13], f[8], int(f[11]), int(f[12]), int(f[15]), int(f[16]))
    mc[k] = [(int(x), int(y), int(z)) for x, y, z in zip(f[19].rstrip(",").split(","), f[20].rstrip(",").split(","), f[18].rstrip(",").split(","))]
    mc[k + ("counts",)] = tuple(int(x) for x in f[0:8])
check(sorted(k for k in mc if len(k) == 7) == keys, "maf-convert psl gives %r" % sorted(mc)[:2])
for r in psl:
    check(mc.get(key(r)) == psl_blocks(r), "maf-convert psl blocks of %r" % (key(r),))
    c = mc.get(key(r) + ("counts",))
    check(c is not None and (c[0] + c[2], c[4:]) == (r["match"] + r["rep"], r["qgaps"] + r["tgaps"]),
          "maf-convert psl counts of %r: %r" % (key(r), c))

# --- MAF: Bio.Align maf, letters against the FASTA files, maf-sort -------------------
paf_score = {(f[0], f[5], f[4], int(f[2]), int(f[3]), int(f[7]), int(f[8])): float(f[13][5:])
             for f in (l.split("\t") for l in lines("out.paf"))}
mafs = list(Align.parse(work + "/out.maf", "maf"))
check(len(mafs) == len(psl), "Bio.Align maf reads %d of %d" % (len(mafs), len(psl)))
check(sum(1 for l in lines("sorted.maf") if l.startswith("a ")) == len(psl), "maf-sort keeps every block")
maf_keys = []
for a in mafs:
    t, q = a.sequences
    ct, cq = a.coordinates
    strand = "+" if cq[0] <= cq[-1] else "-"
    qs, qe = sorted((int(cq[0]), int(cq[-1])))
    k = (q.id, t.id, strand, qs, qe, int(ct[0]), int(ct[-1]))
    maf_keys.append(k)
    r = by_key.get(k)
    if r is None:
        continue
    rows = [str(x) for x in a]  # aligned letters with gaps
    check(rows[0].replace("-", "") == S[t.id][k[5]:k[6]], "MAF subject letters of %r" % (k,))
    qtext = Q[q.id][qs:qe]
    check(rows[1].replace("-", "") == (qtext if strand == "+" else revcomp(qtext)), "MAF query letters of %r" % (k,))
    same = sum(1 for x, y in zip(rows[0], rows[1]) if x != "-" and y != "-" and x.upper() == y.upper())
    check(len(rows[0]) == r["columns"] and abs(100.0 * same / len(rows[0]) - r["ident"]) < 1e-9,
          "MAF columns and identity of %r" % (k,))
    check(a.score == paf_score.get(k), "MAF score %r of %r is not the PAF AS:i" % (a.score, k))
check(sorted(maf_keys) == keys, "Bio.Align maf sees %r" % sorted(maf_keys)[:2])

# --- BLAST tabular: SearchIO blast-tab with and without comments, maf-convert, pandas -
def blast_key(h):
    # Biopython gives 0-based starts; '-' hits have a reverse hit strand.
    return (h.query_id, h.hit_id, "+" if h.hit_strand == 1 else "-", h.query_start, h.query_end, h.hit_start, h.hit_end)
for name, comments in (("out.blast6", False), ("out.blast7", True)):
    results = list(SearchIO.parse(work + "/" + name, "blast-tab", comments=comments))
    hs = [h for q in results for hit in q for h in hit]
    check(sorted(blast_key(h) for h in hs) == keys, "%s through blast-tab: %r" % (name, sorted(blast_key(h) for h in hs)[:2]))
    for h in hs:
        r = by_key.get(blast_key(h))
        if r is None:
            continue
        check(abs(h.ident_pct - r["ident"]) < 0.0006, "%s identity of %r: %r vs %r" % (name, blast_key(h), h.ident_pct, r["ident"]))
        check((h.aln_span, h.mismatch_num, h.gapopen_num) == (r["columns"], r["mis"] + r["n"], r["qgaps"][0] + r["tgaps"][0]),
              "%s length, mismatches, gap opens of %r" % (name, blast_key(h)))
    if comments:
        check([q.id for q in results] == ["q1", "q2", "q3"], "blast7 queries %r" % [q.id for q in results])
        check(len(results[2]) == 0, "q3 has no hits")
# LAST gives a '-' alignment by reversing the query range, BLAST+ the subject range.
mcb = {}
for f in (l.split("\t") for l in lines("mc.blasttab") if not l.startswith("#")):
    q, s = (int(f[6]), int(f[7])), (int(f[8]), int(f[9]))
    strand = "+" if (q[0] <= q[1]) == (s[0] <= s[1]) else "-"
    mcb[(f[0], f[1], strand, min(q) - 1, max(q), min(s) - 1, max(s))] = float(f[2])
check(sorted(mcb) == keys, "maf-convert blasttab gives %r" % sorted(mcb)[:2])
check(all(abs(mcb[k] - by_key[k]["ident"]) < 0.0051 for k in keys if k in mcb), "maf-convert blasttab identities")
blast_columns = ["qseqid", "sseqid", "pident", "length", "mismatch", "gapopen", "qstart", "qend",
                 "sstart", "send", "evalue", "bitscore"]
frame = pandas.read_csv(work + "/out.blast6", sep="\t", header=None, names=blast_columns)
check(frame.shape == (len(psl), 12) and str(frame["bitscore"].dtype) == "float64" and str(frame["qstart"].dtype) == "int64",
      "pandas reads blast6 as %r %r" % (frame.shape, dict(frame.dtypes)))
check(sorted(zip(frame.qseqid, frame.sseqid, ["+" if a <= b else "-" for a, b in zip(frame.sstart, frame.send)],
                 frame.qstart - 1, frame.qend, [min(a, b) - 1 for a, b in zip(frame.sstart, frame.send)],
                 [max(a, b) for a, b in zip(frame.sstart, frame.send)])) == keys, "pandas blast6 coordinates")

# --- PAF and pandas ----------------------------------------------------------------------
paf_columns = ["qname", "qlen", "qstart", "qend", "strand", "tname", "tlen", "tstart", "tend",
               "matches", "block_length", "mapq", "NM", "AS", "ZE", "ZB", "cg"]
paf = pandas.read_csv(work + "/out.paf", sep="\t", header=None, names=paf_columns)
check(paf.shape == (len(psl), 17), "pandas reads PAF as %r" % (paf.shape,))
check(sorted(zip(paf.qname, paf.tname, paf.strand, paf.qstart, paf.qend, paf.tstart, paf.tend)) == keys, "PAF coordinates")
for row in paf.itertuples():
    r = by_key.get((row.qname, row.tname, row.strand, row.qstart, row.qend, row.tstart, row.tend))
    if r is None:
        continue
    ops = re.findall(r"(\d+)([=XID])", row.cg[5:])
    count = lambda o: sum(int(n) for n, x in ops if x in o)
    check(count("=") == row.matches == r["match"] + r["rep"] and count("=XID") == row.block_length == r["columns"],
          "PAF matches and block length of %r" % (key(r),))
    check(count("=X") + count("I") == row.qend - row.qstart and count("=X") + count("D") == row.tend - row.tstart,
          "PAF CIGAR spans of %r" % (key(r),))
    check(int(row.NM[5:]) == r["mis"] + r["n"] + r["qgaps"][1] + r["tgaps"][1], "PAF NM of %r" % (key(r),))
whole = [l.split("\t") for l in lines("out.pafwhole")]
check(sorted({f[0] for f in whole}) == ["q1_query_record_q1", "q2_query_record_q2"] and
      {f[5] for f in whole} == {"sA_chromosome_A", "sB", "sC_third_one"}, "--names whole in PAF: %r" % sorted({f[5] for f in whole}))
d2 = [l.split("\t") for l in lines("out.d2") if not l.startswith("#")]
d2first = [l.split("\t") for l in lines("out.d2first") if not l.startswith("#")]
check([f[2:] for f in d2] == [f[2:] for f in d2first] and {f[0] for f in d2} == {"q1_query_record_q1", "q2_query_record_q2"}
      and {f[0] for f in d2first} == {"q1", "q2"}, "--names first-word with -d 2 changes the names only")

# --- SAM: pysam, Bio.Align sam, samtools depth and calmd, maf-convert sam ---------------
sam = [(x.query_name, x.reference_name, "-" if x.is_reverse else "+", x.reference_start, x.reference_end, x)
       for x in pysam.AlignmentFile(work + "/sorted.bam")]
def sam_key(name, ref, strand, start, end, x):
    left = x.cigartuples[0][1] if x.cigartuples[0][0] == 5 else 0
    right = x.cigartuples[-1][1] if x.cigartuples[-1][0] == 5 else 0
    qlen = x.query_alignment_length
    qs = left if strand == "+" else right
    return (name, ref, strand, qs, qs + qlen, start, end)
check(sorted(sam_key(*s) for s in sam) == keys, "pysam reads %r" % sorted(sam_key(*s) for s in sam)[:2])
check(int(open(work + "/count.sam").read()) == len(psl), "samtools view -c")
positions = [(x.reference_id, x.reference_start) for x in pysam.AlignmentFile(work + "/out.sam")]
check(positions == sorted(positions), "dorv's SAM is in coordinate order")
primaries = [s[0] for s in sam if not s[5].is_supplementary and not s[5].is_secondary]
check(sorted(primaries) == ["q1", "q2"], "one primary alignment per query: %r" % primaries)
for s in sam:
    r = by_key.get(sam_key(*s))
    if r is None:
        continue
    x = s[5]
    check(x.get_tag("NM") == r["mis"] + r["n"] + r["qgaps"][1] + r["tgaps"][1], "SAM NM of %r" % (key(r),))
    qtext = Q[r["q"]][r["qs"]:r["qe"]]
    check(x.query_sequence == (qtext if r["strand"] == "+" else revcomp(qtext)).upper(), "SAM SEQ of %r" % (key(r),))
depth = sum(int(l.split("\t")[2]) for l in lines("depth"))
check(depth == sum(sum(r["sizes"]) for r in psl), "samtools depth sums %d, dorv aligned %d bases" % (depth, sum(sum(r["sizes"]) for r in psl)))
calmd = [l.split("\t") for l in lines("calmd.sam")]
check(len(calmd) == len(psl) and all(any(t.startswith("MD:Z:") for t in f[11:]) for f in calmd), "calmd adds MD to every record")
bio_sam = list(Align.parse(work + "/out.sam", "sam"))
check(len(bio_sam) == len(psl), "Bio.Align sam reads %d of %d" % (len(bio_sam), len(psl)))
check(sorted((a.target.id, int(a.coordinates[0][0]), int(a.coordinates[0][-1])) for a in bio_sam) ==
      sorted((k[1], k[5], k[6]) for k in keys), "Bio.Align sam subject ranges")
mcs = sorted((f[0], f[2], int(f[3]) - 1) for f in (l.split("\t") for l in lines("mc.sam") if not l.startswith("@")))
check(mcs == sorted((k[0], k[1], k[5]) for k in keys), "maf-convert sam positions %r" % mcs[:2])

# --- BED6: Bio.Align bed, bedtools, tabix ------------------------------------------------
bed = [l.split("\t") for l in lines("out.bed6")]
check(sorted((f[0], f[3].split(":")[0], f[5], int(f[1]), int(f[2]), int(f[3].split(":")[1].split("-")[0]), int(f[3].split("-")[-1])) for f in bed) == keys,
      "BED6 query intervals and names")
check(all(0 <= int(f[4]) <= 1000 and int(f[4]) == round(10 * by_key[(f[0], f[3].split(":")[0], f[5], int(f[1]), int(f[2]), int(f[3].split(":")[1].split("-")[0]), int(f[3].split("-")[-1]))]["ident"]) for f in bed),
      "BED6 scores are identity x 10")
beds = [l.split("\t") for l in lines("out.bed6s")]
check(sorted((f[3].split(":")[0], f[0], f[5], int(f[3].split(":")[1].split("-")[0]), int(f[3].split("-")[-1]), int(f[1]), int(f[2])) for f in beds) == keys,
      "BED6 subject intervals")
bio_bed = list(Align.parse(work + "/out.bed6", "bed"))
check(sorted((a.target.id, int(min(a.coordinates[0])), int(max(a.coordinates[0])), "-" if a.coordinates[1][0] > a.coordinates[1][-1] else "+") for a in bio_bed) ==
      sorted((k[0], k[3], k[4], k[2]) for k in keys), "Bio.Align bed intervals")
found = sorted(l.split("\t")[0] + l.split("\t")[5] for l in lines("found.same"))
check(found == ["q1+", "q1-", "q2+", "q2-"], "bedtools intersect -s finds the planted regions on their strands: %r" % found)
merged = [l.split("\t") for l in lines("merged")]
check(len(merged) >= 4 and all(any(m[0] == k[0] and int(m[1]) <= k[3] and k[4] <= int(m[2]) and m[3] == k[2] for m in merged) for k in keys),
      "bedtools merge -s covers every alignment on its strand")
for side, name, seqs in (("query", "getfasta.q", Q), ("subject", "getfasta.s", S)):
    got = [l.split("\t") for l in lines(name)]
    rows = bed if side == "query" else beds
    check(len(got) == len(rows), "getfasta finds %d of %d %s intervals" % (len(got), len(rows), side))
    for (header, letters), f in zip(got, rows):
        text = seqs[f[0]][int(f[1]):int(f[2])]
        check(letters == (text if f[5] == "+" else revcomp(text)), "getfasta %s sequence of %r" % (side, header))
tabixed = lines("tabix.q1") + lines("tabix.q2")
check(sorted(tabixed) == sorted(lines("out.bed6")), "tabix returns every BED6 line")
check(pandas.read_csv(work + "/out.bed6", sep="\t", header=None,
                      names=["chrom", "start", "end", "name", "score", "strand"]).shape == (len(psl), 6), "pandas BED6")

for p in problems:
    print("  " + p)
sys.exit(1 if problems else 0)
PY

[ $failures -eq 0 ] && echo "field formats: all checks passed"
exit $failures
