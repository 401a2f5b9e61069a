#!/usr/bin/env bash
# What writing the field's formats costs (run by hand, never a timed test). A
# planted query and subject of LENGTH bases each (default 10 Mb) are searched once
# per format; the wall time of each --format run is set against -d 0 (positions
# only, which rebuilds no column), measured in the same run, interleaved, REPEAT
# times each; the median ratio is printed.
#   bench/format_cost.sh <dorv> [LENGTH] [REPEAT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dorv=$(realpath "${1:?dorv binary}")
length=${2:-10000000}
repeat=${3:-5}
work=${FORMAT_BENCH_DIR:-/tmp/dorv-format-bench}
mkdir -p "$work"
[ -f "$work/$length-query.fa" ] ||
    python3 "$here/plant_homologies.py" 21 "$length" "$length" $((length / 5000)) "$work/$length-" >/dev/null

seconds() { # seconds <args...>: wall time of one run, results thrown away
    local start end
    start=$(date +%s.%N)
    "$dorv" "$@" "$work/$length-query.fa" "$work/$length-subject.fa" >"$work/out" 2>/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

formats=(paf maf sam blast6 blast7 bed6 psl)
declare -A times
for ((r = 0; r < repeat; r++)); do
    times[base]+="$(seconds -d 0) "
    for f in "${formats[@]}"; do
        times[$f]+="$(seconds --format "$f") "
    done
done
"$dorv" -d 0 "$work/$length-query.fa" "$work/$length-subject.fa" 2>/dev/null | grep -c '^\*' >"$work/count" || true
base=$(tr ' ' '\n' <<<"${times[base]}" | grep . | median)
echo "inputs: $length + $length bases, $(cat "$work/count") alignments; $repeat runs each"
printf "%-8s %10s %8s\n" format "median s" "ratio"
printf "%-8s %10.3f %8s\n" "-d 0" "$base" "1.000"
for f in "${formats[@]}"; do
    t=$(tr ' ' '\n' <<<"${times[$f]}" | grep . | median)
    printf "%-8s %10.3f %8.3f\n" "$f" "$t" "$(echo "$t / $base" | bc -l)"
done
