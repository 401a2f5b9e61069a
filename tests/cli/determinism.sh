#!/usr/bin/env bash
# The same input and options give byte-identical results on every run, however
# the strand workers and their assembly threads are scheduled.
#   bash tests/cli/determinism.sh <dorv> <source-dir>
set -u
dorv=$1; src=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
python3 "$src/bench/plant_homologies.py" 3 120000 150000 12 "$work/" || exit 1
for run in 1 2 3; do
    "$dorv" -d 5 "$work/query.fa" "$work/subject.fa" >"$work/run$run.out" 2>"$work/run$run.err" || { echo "FAIL: run $run exit status"; exit 1; }
done
[ "$(grep -vc '^track' "$work/run1.out")" -ge 12 ] || { echo "FAIL: too few alignments"; exit 1; }
for run in 2 3; do
    cmp -s "$work/run1.out" "$work/run$run.out" || { echo "FAIL: run $run differs from run 1"; exit 1; }
    diff <(grep '#' "$work/run1.err") <(grep '#' "$work/run$run.err") >/dev/null || { echo "FAIL: run $run counters differ"; exit 1; }
done
echo "determinism: three runs identical"
