#!/usr/bin/env bash
# A comparison split with --part K/N for N = 1, 3 and 7 and merged with --gather gives
# the standard output of the one-job run byte for byte, over a table of inputs and
# options; part sets that do not belong together are refused with "* Error : ", exit
# status 1 and nothing written to the results.
#   bash tests/cli/cluster_parts.sh <dorv> <source-dir>
set -u
dorv=$1; src=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

python3 "$src/bench/plant_homologies.py" 3 120000 150000 12 "$work/" >/dev/null || exit 1
# Many homologies close together, so that a small -O limit raises the thresholds
# often and a part that starts from a fresh -O record finds other alignments.
python3 "$src/bench/plant_homologies.py" 5 120000 150000 150 "$work/dense-" >/dev/null || exit 1
python3 - "$work" <<'EOF' || exit 1
import sys
d = sys.argv[1]
def seq(path):
    return "".join(l.strip() for l in open(path) if not l.startswith(">"))
def write(path, chunks):
    with open(path, "w") as out:
        for name, s in chunks:
            out.write(">" + name + "\n")
            for k in range(0, len(s), 60):
                out.write(s[k:k + 60] + "\n")
q = seq(d + "/query.fa")
s = seq(d + "/subject.fa")
# Many records on both sides, of unequal sizes (one below a seed's span would stop
# the run, so the smallest is 30 letters).
cuts = [0, 30, 15000, 40000, 41000, 70000, 90000, 120000]
write(d + "/mq.fa", [("q%d" % i, q[cuts[i]:cuts[i + 1]]) for i in range(len(cuts) - 1)])
write(d + "/ms.fa", [("s%d" % i, s[i * 15000:(i + 1) * 15000]) for i in range(10)])
q = seq(d + "/dense-query.fa")
s = seq(d + "/dense-subject.fa")
write(d + "/dq.fa", [("q%d" % i, q[i * 20000:(i + 1) * 20000]) for i in range(6)])
write(d + "/ds.fa", [("s%d" % i, s[i * 15000:(i + 1) * 15000]) for i in range(10)])
# One dense query record: its subject is split into ranges, which parts share.
write(d + "/dq1.fa", [("q", q)])
q = seq(d + "/query.fa")
s = seq(d + "/subject.fa")
# One record holding homologous halves: a self comparison of a single chunk.
write(d + "/one.fa", [("one", q[:50000] + s[:50000])])
# The subject with one letter changed: same size, same chunk table, other letters.
t = list(s[:150000]); t[70000] = "A" if t[70000] != "A" else "C"
t = "".join(t)
write(d + "/ms_changed.fa", [("s%d" % i, t[i * 15000:(i + 1) * 15000]) for i in range(10)])
EOF

# split_and_gather <case name> <options> <formats> files...: the parts written with the
# options (parts do not depend on -d) and gathered with the options and each -d format
# must give the one-job run with those options and that format.
split_and_gather() {
    local name=$1 options=$2 formats=$3; shift 3
    local format
    for format in $formats; do
        # shellcheck disable=SC2086
        "$dorv" $options -d "$format" "$@" >"$work/single-$format.out" 2>"$work/single.err" ||
            { fail "$name: the one-job run failed"; return; }
        [ -s "$work/single-$format.out" ] || fail "$name: the one-job run wrote nothing (a weak case)"
    done
    for n in 1 3 7; do
        local dir=$work/parts-$n
        rm -rf "$dir"; mkdir "$dir"
        # The parts run at once, as a cluster would run them.
        for k in $(seq 1 "$n"); do
            # shellcheck disable=SC2086
            { "$dorv" $options --part "$k/$n" -o "$dir/part$k" "$@" 2>"$dir.err$k" ||
                echo "$k" >>"$dir.failed"; } &
        done
        wait
        if [ -s "$dir.failed" ]; then
            k=$(head -1 "$dir.failed")
            fail "$name: part $k/$n failed: $(tail -1 "$dir.err$k")"
            rm -f "$dir.failed"
            return
        fi
        for format in $formats; do
            # shellcheck disable=SC2086
            "$dorv" $options -d "$format" --gather "$dir" "$@" >"$work/gathered.out" 2>"$work/gather.err" ||
                { fail "$name: gather of $n parts failed: $(tail -1 "$work/gather.err")"; return; }
            cmp -s "$work/single-$format.out" "$work/gathered.out" ||
                fail "$name: $n parts gathered as -d $format differ from the one-job run"
        done
    done
}

two="$work/mq.fa $work/ms.fa"
dense="$work/dq.fa $work/ds.fa"
dense_one="$work/dq1.fa $work/ds.fa"
# name | options | formats the parts are gathered in | files
cases=(
    "defaults|-s 70|0 1 2 3 4 5|$two"
    "sort 0|-s 0|2 5|$two"
    "sort 23|-s 23|1 2|$two"
    "sort 44|-s 44|3 5|$two"
    "sort 54|-s 54|2 4|$two"
    "sort 62|-s 62|3|$two"
    "sort 76|-s 76|2|$two"
    "sort 81|-s 81|5 1|$two"
    "forward strand|-r 0|2 5|$two"
    "reverse strand|-r 1|5 1|$two"
    "both strands|-r 2|3|$two"
    "selected chunk|-S 3|1 4|$two"
    "-O limit, sort by subject position|-O 3 -s 5|3|$dense"
    "-O limit, sort by query position|-O 10 -s 4|3 5|$dense"
    "-O limit, sort by subject chunk|-O 12 -s 23|2|$dense"
    "-O limit over subject ranges, sort by subject position|-O 3 -s 5|3|$dense_one"
    "-O limit over subject ranges, sort by score|-O 5 -s 0|3|$dense_one"
    "-O limit over subject ranges, sort 25|-O 30 -s 25|3 1|$dense_one"
    "self comparison, many records|-s 70|1 5|$work/mq.fa"
    "self comparison, many records, sort 54|-s 54|5 2|$work/mq.fa"
    "self comparison, one record|-s 70|1 3|$work/one.fa"
    "self comparison, one record, reverse|-r 1|2 5|$work/one.fa"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name options formats files <<<"$row"
    # shellcheck disable=SC2086
    split_and_gather "$name" "$options" "$formats" $files
done

# --- refused part sets -------------------------------------------------------------
make_parts() { # make_parts <dir> <n> <options> files...
    local dir=$1 n=$2 options=$3; shift 3
    rm -rf "$dir"; mkdir -p "$dir"
    for k in $(seq 1 "$n"); do
        # shellcheck disable=SC2086
        { "$dorv" $options --part "$k/$n" -o "$dir/part$k" "$@" 2>/dev/null ||
            echo "$k" >>"$dir.failed"; } &
    done
    wait
    [ -s "$dir.failed" ] && fail "making part $(head -1 "$dir.failed")/$n"
    rm -f "$dir.failed"
}
# refused <case> <expected text> dorv arguments...: exit status 1, a first error line
# ("* Error : ") that holds the text, and the -o file left as it was.
refused() {
    local name=$1 text=$2; shift 2
    printf 'stale results\n' >"$work/results.txt"
    "$dorv" "$@" -o "$work/results.txt" >"$work/refused.out" 2>"$work/refused.err"
    local status=$?
    local last; last=$(grep -m1 '^\* Error : ' "$work/refused.err")
    [ "$status" -eq 1 ] || fail "$name: exit status $status, not 1"
    case "$last" in
        "* Error : "*"$text"*) ;;
        *) fail "$name: message \"$last\" lacks \"$text\"" ;;
    esac
    [ "$(cat "$work/results.txt")" = "stale results" ] || fail "$name: results file changed"
    [ -s "$work/refused.out" ] && fail "$name: standard output written"
}

good=$work/good
make_parts "$good" 3 "-d 2" "$work/mq.fa" "$work/ms.fa"
set_dir=$work/set
reset_set() { rm -rf "$set_dir"; cp -r "$good" "$set_dir"; }

reset_set
refused "other subject file" "other input files" --gather "$set_dir" "$work/mq.fa" "$work/one.fa"
refused "same sizes, one letter changed" "other chunk names, sizes or letters" \
    --gather "$set_dir" "$work/mq.fa" "$work/ms_changed.fa"
refused "one file instead of two" "other input files" --gather "$set_dir" "$work/mq.fa"
refused "other sort" "other options: \"-s 70\" in the part, \"-s 40\" here" \
    -s 40 --gather "$set_dir" "$work/mq.fa" "$work/ms.fa"
refused "other E-value threshold" "other options" -E 1 --gather "$set_dir" "$work/mq.fa" "$work/ms.fa"
refused "other seed" "other options: \"-p" -p "##-#@-##@##" --gather "$set_dir" "$work/mq.fa" "$work/ms.fa"
rm "$set_dir/part2"
refused "missing part" "part 2 of 3 is missing" --gather "$set_dir" "$work/mq.fa" "$work/ms.fa"
reset_set; cp "$set_dir/part1" "$set_dir/part1-again"
refused "duplicated part" "are both part 1 of 3" --gather "$set_dir" "$work/mq.fa" "$work/ms.fa"
reset_set; make_parts "$work/seven" 7 "-d 2" "$work/mq.fa" "$work/ms.fa"; cp "$work/seven/part4" "$set_dir/other"
refused "part of another split" "different splits" --gather "$set_dir" "$work/mq.fa" "$work/ms.fa"
reset_set; head -c 1000 "$good/part2" >"$set_dir/part2"
refused "truncated part" "truncated" --gather "$set_dir" "$work/mq.fa" "$work/ms.fa"
reset_set; python3 -c "
import sys; b = bytearray(open(sys.argv[1], 'rb').read()); b[len(b) // 2] ^= 1
open(sys.argv[1], 'wb').write(b)" "$set_dir/part3"
refused "corrupt part" "checksum does not match" --gather "$set_dir" "$work/mq.fa" "$work/ms.fa"
reset_set; echo ">not a part" >"$set_dir/notes.fa"
refused "stray file" "not a dorv part file" --gather "$set_dir" "$work/mq.fa" "$work/ms.fa"
mkdir -p "$work/empty"
refused "empty folder" "no part file in" --gather "$work/empty" "$work/mq.fa" "$work/ms.fa"
refused "--part 0/3" "--part takes K/N" --part 0/3 "$work/mq.fa"
refused "--part 4/3" "--part takes K/N" --part 4/3 "$work/mq.fa"
refused "--part without N" "--part takes K/N" --part 3 "$work/mq.fa"
refused "--part a/b" "--part takes K/N" --part a/b "$work/mq.fa"
refused "--gather of a file" "--gather takes the folder" --gather "$work/mq.fa" "$work/mq.fa"
refused "--part and --gather" "two steps" --part 1/2 --gather "$good" "$work/mq.fa"
refused "--part with --threads" "takes no --threads" --part 1/2 --threads 2 "$work/mq.fa"
"$dorv" --part 1/2 "$work/mq.fa" >"$work/no-o.out" 2>"$work/no-o.err"
[ $? -eq 1 ] && tail -1 "$work/no-o.err" | grep -q '^\* Error : --part writes its partial results to the file given with -o' &&
    [ ! -s "$work/no-o.out" ] || fail "--part without -o is not refused"

# The results file may lie in the part folder: it is not read as a part.
reset_set
"$dorv" -d 2 "$work/mq.fa" "$work/ms.fa" >"$work/single.out" 2>/dev/null
"$dorv" -d 2 --gather "$set_dir" -o "$set_dir/results.txt" "$work/mq.fa" "$work/ms.fa" 2>/dev/null &&
    cmp -s "$work/single.out" "$set_dir/results.txt" || fail "results file inside the part folder"

# The -O cases must reach the limit and make the gather search tasks again, or they
# test nothing.
make_parts "$work/limited" 3 "-O 3 -s 5" $dense
"$dorv" -O 3 -s 5 --gather "$work/limited" $dense 2>&1 >/dev/null | grep -q 'tasks searched again' ||
    fail "-O 3 on the dense pair searches no task again"

[ "$failures" -eq 0 ] || { echo "cluster_parts: $failures failure(s)"; exit 1; }
echo "cluster_parts: ${#cases[@]} cases gathered identical for 1, 3 and 7 parts; refused sets refused"
