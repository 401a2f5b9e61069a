#!/usr/bin/env bash
# What writing the field's formats costs (run by hand, never a timed test). A
# planted query and subject of LENGTH bases each (default 10 Mb) are searched once
# per format under `perf record`. The output runs on the main thread after the
# search threads have ended, so the writer's CPU time is the main thread's CPU time
# minus that of a -d 0 run (positions only: no column is rebuilt), measured in the
# same session. It is set against the -d 0 run's wall time and its CPU time of all
# threads. The designed formats 1 (text) and 5 (PSL) are measured the same way
# for comparison. Medians over REPEAT runs; the wall times themselves are noisy
# on a shared machine, the main-thread samples much less so.
#   bench/format_cost.sh <dorv> [LENGTH] [REPEAT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dorv=$(realpath "${1:?dorv binary}")
length=${2:-10000000}
repeat=${3:-3}
frequency=1000
work=${FORMAT_BENCH_DIR:-/tmp/dorv-format-bench}
mkdir -p "$work"
command -v perf >/dev/null || { echo "needs perf (Debian: linux-perf)" >&2; exit 1; }
[ -f "$work/$length-query.fa" ] ||
    python3 "$here/plant_homologies.py" 21 "$length" "$length" $((length / 5000)) "$work/$length-" >/dev/null

# measure <args...>: prints "wall main_samples all_samples" of one run.
measure() {
    local start end
    start=$(date +%s.%N)
    perf record -q -F $frequency -o "$work/perf.data" -- \
        "$dorv" "$@" "$work/$length-query.fa" "$work/$length-subject.fa" >"$work/out" 2>/dev/null
    end=$(date +%s.%N)
    perf script -i "$work/perf.data" -F pid,tid 2>/dev/null |
        awk -v wall="$(echo "$end - $start" | bc)" \
            '{split($1, a, "/"); all++; if (a[1] == a[2]) main++} END {print wall, main + 0, all + 0}'
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

runs=("-d 0" "--format paf" "--format maf" "--format sam" "--format blast6" "--format blast7"
      "--format bed6" "--format psl" "-d 1" "-d 5")
declare -A wall main all
for ((r = 0; r < repeat; r++)); do
    for run in "${runs[@]}"; do
        read -r w m a < <(measure $run)
        wall[$run]+="$w "
        main[$run]+="$m "
        all[$run]+="$a "
    done
done
pick() { tr ' ' '\n' <<<"$1" | grep . | median; }
base_wall=$(pick "${wall[-d 0]}")
base_main=$(pick "${main[-d 0]}")
base_all=$(pick "${all[-d 0]}")
count=$("$dorv" -d 0 "$work/$length-query.fa" "$work/$length-subject.fa" 2>/dev/null | grep -c '^\*' || true)
echo "inputs: $length + $length bases, $count alignments; $repeat runs each; commit $(git -C "$here" rev-parse --short HEAD)"
echo "-d 0: wall ${base_wall}s, CPU of all threads $(echo "$base_all / $frequency" | bc -l | cut -c1-6)s"
printf "%-16s %9s %12s %14s %14s\n" output "wall s" "writer CPU s" "/ -d 0 wall" "/ -d 0 CPU"
for run in "${runs[@]:1}"; do
    writer=$(echo "($(pick "${main[$run]}") - $base_main) / $frequency" | bc -l)
    printf "%-16s %9.2f %12.3f %13.2f%% %13.2f%%\n" "$run" "$(pick "${wall[$run]}")" "$writer" \
        "$(echo "100 * $writer / $base_wall" | bc -l)" "$(echo "100 * $writer * $frequency / $base_all" | bc -l)"
done
