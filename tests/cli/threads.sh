#!/usr/bin/env bash
# --threads N: the results are the same bytes as without the option, for every
# input shape and the options that change the order or the search, whatever the
# number of threads; the run report's counters too. Bad values are refused.
#   bash tests/cli/threads.sh <dorv> <source-dir>
set -u
dorv=$1; src=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

python3 "$src/bench/plant_homologies.py" 21 40000 60000 14 "$work/p-" >/dev/null || fail "inputs"
python3 - "$work" <<'EOF' || fail "inputs"
import sys
d = sys.argv[1]
def seq(path):
    return "".join(l.strip() for l in open(path) if not l.startswith(">"))
def write(path, cuts, s, again=()):
    with open(path, "w") as out:
        for k, (a, b) in enumerate(list(cuts) + list(again)):
            out.write(">r%d\n" % k)
            for i in range(a, b, 60):
                out.write(s[i:min(i + 60, b)] + "\n")
q = seq(d + "/p-query.fa")
s = seq(d + "/p-subject.fa")
# Records of unequal sizes, a tiny one among them, on both sides.
write(d + "/mq.fa", [(0, 14000), (14000, 14030), (14030, 30000), (30000, 40000)], q)
# The last subject record repeats the second: equal scores in other subject
# ranges, whose order the merge must keep.
write(d + "/ms.fa", [(0, 8), (8, 20000), (20000, 20700), (20700, 41000), (41000, 60000)],
      s, [(8, 20000)])
write(d + "/oq.fa", [(0, 40000)], q)
# Many small records: one group whose key lists the subject ranges make together.
write(d + "/gq.fa", [(i * 1600, (i + 1) * 1600) for i in range(25)], q)
# A record shorter than the seeds between two others: skipped with every record selected.
write(d + "/sq.fa", [(0, 14000), (14000, 14007), (14007, 40000)], q)
# A self comparison of one record: both halves of the planted pair in one sequence.
write(d + "/one.fa", [(0, 100000)], q + s)
EOF

# name|files, and the options each input is run with.
inputs=(
    "many-many|$work/mq.fa $work/ms.fa"
    "one-many|$work/oq.fa $work/ms.fa"
    "group-many|$work/gq.fa $work/ms.fa"
    "short-many|$work/sq.fa $work/ms.fa"
    "many-self|$work/mq.fa"
    "one-self|$work/one.fa"
)
all_options=("" "-d 0" "-d 2" "-d 3" "-d 4" "-d 5" "-s 0" "-s 12" "-s 25" "-s 38" "-s 44"
             "-s 57" "-s 62" "-s 70" "-s 83" "-r 0" "-r 1" "-r 2" "-S 3" "-c 1" "-w 0"
             "-t 0.1" "-O 30 -d 3" "-O 4 -s 25 -d 0" "-c 1 -O 30 -d 3" "-c 1 -O 4 -d 0")
some_options=("" "-d 5" "-s 0" "-s 25" "-s 83" "-r 0" "-r 1" "-c 1" "-w 0" "-t 0.1" "-O 30 -d 3"
              "-O 4 -r 0 -d 3" "-c 1 -O 30 -d 3")
# The many-record group: its key lists made together by the ranges on 8 threads.
group_options=("" "-s 25" "-r 1" "-O 30 -d 3" "-c 1 -O 30 -d 3")

compare() { # name files options
    local name=$1 files=$2 options=$3
    # shellcheck disable=SC2086
    "$dorv" $options $files >"$work/plain.out" 2>"$work/plain.err"
    local status=$?
    for n in $counts; do
        # shellcheck disable=SC2086
        "$dorv" --threads $n $options $files >"$work/t.out" 2>"$work/t.err"
        rc=$?
        [ $rc -eq $status ] || {
            tail -n 20 "$work/t.err"
            fail "$name '$options' --threads $n: exit status $rc, $status without --threads"
        }
        cmp -s "$work/plain.out" "$work/t.out" || fail "$name '$options' --threads $n: results differ"
        diff <(grep '#' "$work/plain.err") <(grep '#' "$work/t.err") >/dev/null ||
            fail "$name '$options' --threads $n: report counters differ"
        # The raise messages alone: without --threads, progress dots of the other
        # strand may stand before one on its line.
        diff <(grep -o 'the score threshold is now = [0-9]*' "$work/plain.err" | sort) \
             <(grep -o 'the score threshold is now = [0-9]*' "$work/t.err" | sort) >/dev/null ||
            fail "$name '$options' --threads $n: -O raises differ"
    done
    cases=$((cases + 1))
}

cases=0
for entry in "${inputs[@]}"; do
    name=${entry%%|*}; files=${entry#*|}
    # On 3 threads the subject ranges of one record or group share key lists
    # made in parts, each search with a helper thread beside it where the
    # machine has six cores or more.
    counts="1 2 8"
    case $name in one-many | group-many) counts="1 2 3 8" ;; esac
    case $name in
        many-many) options=("${all_options[@]}") ;;
        group-many) options=("${group_options[@]}") ;;
        *) options=("${some_options[@]}") ;;
    esac
    for o in "${options[@]}"; do
        # -S 3 selects the third record, which the one-record inputs do not have.
        case "$name:$o" in one-*:"-S 3") continue ;; esac
        compare "$name" "$files" "$o"
    done
done

# The short record is named as skipped on several threads too.
"$dorv" --threads 4 -d 3 "$work/sq.fa" "$work/ms.fa" 2>&1 >/dev/null |
    grep -q 'query record "r1" (7 bases) is shorter than the seed span (12): skipped' ||
    fail "--threads: the short record is not named as skipped"

# The comparisons must not pass on empty results.
"$dorv" -d 3 "$work/mq.fa" "$work/ms.fa" >"$work/count.out" 2>/dev/null
[ "$(wc -l <"$work/count.out")" -ge 16 ] || fail "too few alignments to compare"
# The -O cases must reach the limit, or they test nothing.
"$dorv" -O 30 -d 3 "$work/mq.fa" "$work/ms.fa" 2>&1 >/dev/null | grep -q 'threshold is now' ||
    fail "-O 30 does not reach the limit"

# Repeated runs on 8 threads are identical; 0 means every core.
for run in 1 2 3; do
    "$dorv" --threads 8 -d 2 "$work/mq.fa" "$work/ms.fa" >"$work/r$run.out" 2>/dev/null || fail "run $run"
done
cmp -s "$work/r1.out" "$work/r2.out" && cmp -s "$work/r1.out" "$work/r3.out" || fail "repeated runs differ"
# Single hits under -O: the scan reads the threshold that the assembly raises
# in the middle of the search, while the scan may be a batch ahead of it. Its
# reading depends on when each batch ends, so the runs are repeated.
"$dorv" -c 1 -O 30 -d 3 "$work/one.fa" >"$work/c1.out" 2>"$work/c1.err" || fail "-c 1 -O 30"
grep -q 'threshold is now' "$work/c1.err" || fail "-c 1 -O 30 does not reach the limit"
for run in $(seq 1 20); do
    "$dorv" --threads 2 -c 1 -O 30 -d 3 "$work/one.fa" >"$work/c1t.out" 2>"$work/c1t.err" ||
        fail "-c 1 -O 30 --threads 2: run $run"
    cmp -s "$work/c1.out" "$work/c1t.out" || fail "-c 1 -O 30 --threads 2: run $run: results differ"
    diff <(grep '#' "$work/c1.err") <(grep '#' "$work/c1t.err") >/dev/null ||
        fail "-c 1 -O 30 --threads 2: run $run: report counters differ"
done
"$dorv" --threads=0 -d 2 "$work/mq.fa" "$work/ms.fa" >"$work/r0.out" 2>/dev/null || fail "--threads 0"
cmp -s "$work/r1.out" "$work/r0.out" || fail "--threads 0 differs"
# The same value given twice is accepted.
"$dorv" --threads 2 --threads=2 -d 2 "$work/mq.fa" "$work/ms.fa" >"$work/r4.out" 2>/dev/null || fail "repeat"
cmp -s "$work/r1.out" "$work/r4.out" || fail "--threads given twice differs"

# One progress display, no dots, and the report after it.
"$dorv" --threads 4 "$work/mq.fa" "$work/ms.fa" >/dev/null 2>"$work/progress.err"
grep -q '^ search : 100% (' "$work/progress.err" || fail "no final progress line"
grep -q '\.\.\.' "$work/progress.err" && fail "progress dots printed with --threads"
grep -q 'real-time spent' "$work/progress.err" || fail "no run report"

# Bad values: an error, exit status 1, nothing on standard output.
bad=("--threads" "--threads -1" "--threads abc" "--threads 4097" "--threads 2.5" "--threads="
     "--threads 2 --threads 3")
for b in "${bad[@]}"; do
    # shellcheck disable=SC2086
    "$dorv" $b "$work/mq.fa" >"$work/bad.out" 2>"$work/bad.err"
    status=$?
    [ $status -eq 1 ] || fail "'$b': exit status $status"
    grep -q '^\* Error : --threads' "$work/bad.err" || fail "'$b': no error message"
    [ -s "$work/bad.out" ] && fail "'$b': results written"
done
"$dorv" --threads 4096 -d 2 "$work/mq.fa" "$work/ms.fa" >"$work/big.out" 2>/dev/null || fail "--threads 4096"
cmp -s "$work/r1.out" "$work/big.out" || fail "--threads 4096 differs"

# A thread that cannot start (a stack too large to map): the thread error,
# exit status 1 and no results.
( ulimit -s 1073741824 2>/dev/null || exit 0
  "$dorv" --threads 2 "$work/mq.fa" "$work/ms.fa" >"$work/nothread.out" 2>"$work/nothread.err"
  status=$?
  # A sanitizer's runtime may not cope with the limit itself: nothing to check then.
  grep -q 'Sanitizer' "$work/nothread.err" && { echo "thread start failure: not checked under a sanitizer"; exit 0; }
  [ $status -eq 1 ] || { echo "FAIL: thread start failure: exit status $status"; exit 1; }
  grep -q 'cant create thread' "$work/nothread.err" || { echo "FAIL: no thread error"; exit 1; }
  [ -s "$work/nothread.out" ] && { echo "FAIL: results written after a thread error"; exit 1; }
  exit 0 ) || exit 1

echo "threads: $cases option sets identical on 1, 2, (3) and 8 threads; bad values refused"
