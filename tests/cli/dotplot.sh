#!/usr/bin/env bash
# The dot plot (--dotplot) rendered by a real browser: chromium-headless-shell takes a
# screenshot of each SVG, and dotplot_screenshot.py checks where the strands' colours and
# the separators are. Also the XML validity, the labels, the filters and the errors.
#   bash tests/cli/dotplot.sh <dorv> <source-dir>
set -u
dorv=$1; src=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for tool in chromium-headless-shell xmllint; do
    command -v $tool >/dev/null 2>&1 || { echo "FAIL: $tool missing (tools/install_deps.sh installs it)"; exit 1; }
done
/usr/bin/python3 -c "import PIL" 2>/dev/null || { echo "FAIL: python3-pil missing"; exit 1; }

# Screenshot of an SVG at its own size (960 x 1000), in a fresh profile.
shot() {
    local profile; profile=$(mktemp -d -p "$work")
    local sandbox=(); [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
    chromium-headless-shell --headless --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$profile" "${sandbox[@]}" --hide-scrollbars --window-size=960,1000 \
        --screenshot="$2" "file://$1" >"$work/chromium.log" 2>&1
    [ -s "$2" ] || { fail "no screenshot of $1: $(tail -3 "$work/chromium.log")"; return 1; }
}
check_shot() { # svg expect-file
    shot "$1" "$1.png" && /usr/bin/python3 "$src/tests/cli/dotplot_screenshot.py" "$1.png" "$2" || fail "screenshot of $(basename "$1")"
}
valid() { xmllint --noout "$1" 2>"$work/xmllint.err" || fail "$(basename "$1") is not valid XML: $(head -3 "$work/xmllint.err")"; }

# Fixtures (fixed seed). Two subject chunks of 30 and 20 kb, two query chunks of 25 and
# 15 kb: a forward homology q1[3000, 11000) ~ s1[10000, 18000) and an inversion
# q2[2000, 8000) ~ reverse complement of s2[5000, 11000), both with 8% substitutions.
/usr/bin/python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
rng = random.Random(14)
comp = str.maketrans("ACGT", "TGCA")
def rand(n): return "".join(rng.choice("ACGT") for _ in range(n))
def mutate(seq):
    return "".join(rng.choice([b for b in "ACGT" if b != c]) if rng.random() < 0.08 else c for c in seq)
def fasta(path, records, mode="w"):
    with open(path, mode + "b") as h:
        for name, seq in records:
            h.write(b">" + (name if isinstance(name, bytes) else name.encode()) + b"\n")
            for i in range(0, len(seq), 70):
                h.write(seq[i:i + 70].encode() + b"\n")
s1, s2 = rand(30000), rand(20000)
q1 = rand(3000) + mutate(s1[10000:18000]) + rand(14000)
q2 = rand(2000) + mutate(s2[5000:11000].translate(comp)[::-1]) + rand(7000)
fasta(work + "/subject.fa", [("s1", s1), ("s2_second_chunk_of_the_subject_with_a_long_name and a description", s2)])
fasta(work + "/query.fa", [("q1", q1), ("q2", q2)])

# Plot area: x 90..890, y 60..860; a base at offset p of an axis of T bases lies at
# 90 + 800 p / T (x) or 60 + 800 p / T (y).
def x(p): return 90 + 800.0 * p / 50000
def y(p): return 60 + 800.0 * p / 40000
with open(work + "/expect.txt", "w") as h:
    h.write("line forward %g %g %g %g\n" % (x(10000), y(3000), x(18000), y(11000)))
    # The inversion runs from the end of the query copy at the subject start upwards.
    h.write("line reverse %g %g %g %g\n" % (x(35000), y(33000), x(41000), y(27000)))
    h.write("vsep %d\nhsep %d\n" % (round(x(30000)), round(y(25000))))
    h.write("novsep %d\nnohsep %d\n" % (round(x(20000)), round(y(12000))))

# No alignment: two unrelated chunks.
fasta(work + "/unrelated.fa", [("u1", rand(5000))])
# Hundreds of chunks: 200 chunks of 3 kb with a run of 300 chunks of 100 bases (each under
# one pixel) in the middle; the query copies parts of chunks 10 and 150.
big = [("c%d" % i, rand(3000)) for i in range(100)] + [("t%d" % i, rand(100)) for i in range(300)] \
    + [("c%d" % i, rand(3000)) for i in range(100, 200)]
fasta(work + "/many.fa", big)
fasta(work + "/many_query.fa", [("mq", rand(500) + big[10][1][500:2500] + rand(500) + big[450][1][0:2000] + rand(500))])
# Alignments far under one pixel, painted into the raster: a 200-base element at 500 kb of a
# 1 Mb query and at twelve places of a 1 Mb subject, every other copy reverse-complemented.
element = rand(200)
subject = list(rand(1000000))
with open(work + "/expect_dots.txt", "w") as h:
    for k in range(12):
        at = 40000 + 80000 * k
        copy = element if k % 2 == 0 else element.translate(comp)[::-1]
        subject[at:at + 200] = copy
        h.write("line %s %d %d %d %d\n" % (("forward", "reverse")[k % 2], 90 + at * 800 // 1000000,
                                         460, 90 + at * 800 // 1000000, 460))
fasta(work + "/dots_subject.fa", [("ds", "".join(subject))])
fasta(work + "/dots_query.fa", [("dq", rand(500000) + element + rand(499800))])
# Names that need escaping, a control character and a byte that is not UTF-8.
fasta(work + "/odd.fa", [(b"a<b&c\"d'e\x01f\xffg>h", q1[:12000])])
PY

# The main picture: both strands where they were planted, the separators, the labels.
"$dorv" -d 3 -E 1e-20 --dotplot "$work/main.svg" "$work/query.fa" "$work/subject.fa" \
    >"$work/main.out" 2>"$work/main.err" || fail "main: exit status $(tail -2 "$work/main.err")"
"$dorv" -d 3 -E 1e-20 "$work/query.fa" "$work/subject.fa" >"$work/plain.out" 2>/dev/null
cmp -s "$work/main.out" "$work/plain.out" || fail "main: --dotplot changed the text results"
valid "$work/main.svg"
check_shot "$work/main.svg" "$work/expect.txt"
for label in '>s1 (30.0 kb)<' '>q1 (25.0 kb)<' '>q2 (15.0 kb)<' \
    '>s2_second_chunk_of_the_subject_wit… (20.0 kb)<title>s2_second_chunk_of_the_subject_with_a_long_name</title>' \
    'forward strand: 1 alignment<' 'reverse strand: 1 alignment<' '>0<' '>10 kb<'; do
    grep -qF -- "$label" "$work/main.svg" || fail "main: label $label missing"
done

# The filters leave alignments out of the picture only.
"$dorv" -d 3 -E 1e-20 --dotplot "$work/long.svg" --dotplot-min-length 7000 \
    "$work/query.fa" "$work/subject.fa" >"$work/long.out" 2>/dev/null || fail "min-length: exit status"
cmp -s "$work/long.out" "$work/plain.out" || fail "min-length: the text results changed"
grep -qF 'reverse strand: 0 alignments<' "$work/long.svg" && grep -qF 'forward strand: 1 alignment<' "$work/long.svg" \
    || fail "min-length 7000: the 6 kb inversion drawn or the 8 kb homology left out"
head -1 "$work/expect.txt" >"$work/expect_long.txt"; echo "none reverse" >>"$work/expect_long.txt"
check_shot "$work/long.svg" "$work/expect_long.txt"
"$dorv" -d 3 -E 1e-20 --dotplot "$work/ident.svg" --dotplot-min-identity=95 \
    "$work/query.fa" "$work/subject.fa" >/dev/null 2>&1 || fail "min-identity: exit status"
grep -qF '2 alignments in the results, 0 drawn, 2 left out' "$work/ident.svg" \
    || fail "min-identity 95: alignments of about 92% identity drawn"
grep -qF 'no alignment passes the dot plot filters' "$work/ident.svg" || fail "min-identity: note missing"

# No alignment: axes, ticks and a note; nothing coloured.
"$dorv" -d 3 -E 1e-30 --dotplot "$work/empty.svg" "$work/unrelated.fa" "$work/subject.fa" \
    >"$work/empty.out" 2>/dev/null || fail "empty: exit status"
[ "$(grep -vc '^#' "$work/empty.out")" -eq 0 ] || fail "empty: the fixture has alignments"
valid "$work/empty.svg"
grep -qF 'no alignment found' "$work/empty.svg" || fail "empty: note missing"
grep -qF '>5 kb<' "$work/empty.svg" || fail "empty: no ticks"
printf 'none forward\nnone reverse\nvsep 570\n' >"$work/expect_empty.txt"
check_shot "$work/empty.svg" "$work/expect_empty.txt"

# One chunk on each axis: no separator, each axis labelled once.
"$dorv" -d 3 --dotplot "$work/one.svg" "$src/examples/query.fa" "$src/examples/subject.fa" \
    >/dev/null 2>&1 || fail "one chunk: exit status"
valid "$work/one.svg"
[ "$(grep -c '^<line x1=[^/]*y2="860"/>$' "$work/one.svg")" -eq 0 ] || fail "one chunk: separator drawn"
grep -qF '>subject (9000 bp)<' "$work/one.svg" && grep -qF '>query (6000 bp)<' "$work/one.svg" \
    || fail "one chunk: labels missing"

# Hundreds of chunks: the 300 chunks under one pixel form one band with one label; the two
# copies are drawn in their chunks.
"$dorv" -d 3 -E 1e-20 --dotplot "$work/many.svg" "$work/many_query.fa" "$work/many.fa" \
    >"$work/many.out" 2>"$work/many.err" || fail "many chunks: exit status"
valid "$work/many.svg"
grep -qF '<title>300 chunks</title>' "$work/many.svg" || fail "many chunks: no group label"
# No chunk holds a tick of the 100 kb step: the ticks count along the whole axis.
grep -qF '>600 kb</text>' "$work/many.svg" || fail "many chunks: no ticks along the axis"
separators=$(awk '/class="separators"/ {n++} n == 1 && /^<line/ {c++} END {print c + 0}' "$work/many.svg")
[ "$separators" -eq 200 ] || fail "many chunks: $separators x separators, expected 200 (201 bands)"
/usr/bin/python3 - "$work" <<'PY' || fail "many chunks: expected picture"
import sys
work = sys.argv[1]
# Subject axis: 100 chunks of 3 kb, 30 kb of tiny chunks, 100 more of 3 kb: 630 kb.
def x(p): return 90 + 800.0 * p / 630000
def y(p): return 60 + 800.0 * p / 5500
with open(work + "/expect_many.txt", "w") as h:
    # c10 starts at 30 kb; c150, the 451st chunk, at 330 kb + 50 x 3 kb.
    h.write("line forward %g %g %g %g\n" % (x(30000 + 500), y(500), x(30000 + 2500), y(2500)))
    h.write("line forward %g %g %g %g\n" % (x(480000), y(3000), x(482000), y(5000)))
    h.write("none reverse\n")
PY
check_shot "$work/many.svg" "$work/expect_many.txt"

# Alignments under one pixel: dots of the raster image where the copies are.
"$dorv" -d 3 -E 1e-20 --dotplot "$work/dots.svg" "$work/dots_query.fa" "$work/dots_subject.fa" \
    >"$work/dots.out" 2>/dev/null || fail "dots: exit status"
[ "$(grep -vc '^#' "$work/dots.out")" -eq 12 ] || fail "dots: $(grep -vc '^#' "$work/dots.out") alignments, expected 12"
valid "$work/dots.svg"
grep -q '<image .*data:image/png;base64,' "$work/dots.svg" || fail "dots: no raster image"
check_shot "$work/dots.svg" "$work/expect_dots.txt"

# A name with markup characters, a control character and a byte that is not UTF-8.
"$dorv" -d 3 --dotplot "$work/odd.svg" "$work/odd.fa" "$work/subject.fa" >/dev/null 2>&1 \
    || fail "odd name: exit status"
valid "$work/odd.svg"
grep -qF "a&lt;b&amp;c&quot;d&apos;e?f?g&gt;h" "$work/odd.svg" || fail "odd name: not escaped: $(grep -o 'a&lt;[^<]*' "$work/odd.svg")"

# Paths that cannot be written: an error and status 1 after complete text results.
cp "$work/query.fa" "$work/query_copy.fa"
for case in "missing-dir|$work/no/such/dir/plot.svg|No such file" \
            "directory|$work|Is a directory" \
            "input|$work/query_copy.fa|it is an input file" \
            "results|$work/results.txt|it is the results file"; do
    IFS='|' read -r name path reason <<<"$case"
    "$dorv" -d 3 -E 1e-20 -o "$work/results.txt" --dotplot "$path" "$work/query_copy.fa" \
        "$work/subject.fa" >/dev/null 2>"$work/bad.err"
    status=$?
    [ $status -eq 1 ] || fail "unwritable $name: exit status $status"
    grep -qF "* Error : unable to write the dot plot \"$path\": $reason" "$work/bad.err" \
        || fail "unwritable $name: message: $(tail -1 "$work/bad.err")"
    cmp -s "$work/results.txt" "$work/plain.out" || fail "unwritable $name: text results incomplete"
done
cmp -s "$work/query.fa" "$work/query_copy.fa" || fail "unwritable input: the input file was changed"

# Bad option values.
for args in "--dotplot-min-identity 101" "--dotplot-min-identity x" "--dotplot-min-length -1" \
            "--dotplot="; do
    "$dorv" $args --dotplot "$work/x.svg" "$work/query.fa" >/dev/null 2>"$work/opt.err"
    [ $? -eq 1 ] && grep -q '^\* Error : --dotplot' "$work/opt.err" || fail "$args: not refused: $(cat "$work/opt.err")"
done

[ $failures -eq 0 ] && echo "dotplot: all checks passed"
exit $((failures > 0))
