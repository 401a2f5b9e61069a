#!/usr/bin/env bash
# Peak memory and time of dorv at genome scale (run by hand, never a timed test):
# one-record pairs of 10, 20 and 40 Mb at 20% substitutions and 3% indels (planted
# homologous segments, fixed seed 20), searched at the defaults (-d 3) by two dorv
# builds (for example main's commit and this branch) and by blastn -task blastn, one
# after the other on the same files, ROUNDS times in turn (the two builds alternate
# their order each round). For each run: wall and CPU seconds and peak resident set
# (/usr/bin/time); then the mean of each build against blastn's in the same rounds,
# and the second build against the first, with whether their outputs are identical.
#
#   bench/memory_bench.sh BEFORE_DORV AFTER_DORV [size...]
# Sizes: 10M 20M 40M (the default: all three). ROUNDS (default 2) repeats each size;
# BLAST=0 leaves blastn out; BENCH_DIR (default /tmp/dorv-memory-bench) holds inputs
# and outputs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=$(realpath "$1")
after=$(realpath "$2")
shift 2
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(10M 20M 40M)
rounds=${ROUNDS:-2}
work=${BENCH_DIR:-/tmp/dorv-memory-bench}
mkdir -p "$work"
export DEBIAN_FRONTEND=noninteractive
for tool in blastn /usr/bin/time; do
    command -v "$tool" >/dev/null || {
        apt-get update -qq >/dev/null
        apt-get install -y -qq ncbi-blast+ time >/dev/null
        break
    }
done
echo "machine: $(nproc) cores (shared), load $(cut -d' ' -f1-3 /proc/loadavg)"

# run NAME COMMAND...: appends "name wall cpu peak_MB" to $work/runs.
run() {
    local name=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err"
    read -r wall user system kb <"$work/$name.time"
    echo "$name $wall $(echo "$user + $system" | bc) $((kb / 1024))" | tee -a "$work/runs"
}

mean() {  # mean PREFIX COLUMN: mean of a column over the runs named PREFIX.*
    awk -v p="$1" -v c="$2" 'index($1, p ".") == 1 { s += $c; n++ } END { if (n) printf "%.2f", s / n }' \
        "$work/runs"
}

: >"$work/runs"
for size in "${sizes[@]}"; do
    bases=$((${size%M} * 1000000))
    prefix=$work/d20-$size-
    [ -f "${prefix}subject.fa" ] ||
        python3 "$here/plant_homologies.py" 20 "$bases" "$bases" $((bases / 10000)) "$prefix" 0.20 0.03
    for round in $(seq 1 "$rounds"); do
        order="before after"
        [ $((round % 2)) -eq 0 ] && order="after before"
        for build in $order; do
            binary=$before
            [ "$build" = after ] && binary=$after
            run "$size.$build.$round" "$binary" -d 3 "${prefix}query.fa" "${prefix}subject.fa"
        done
        [ "${BLAST:-1}" = 1 ] &&
            run "$size.blastn.$round" blastn -task blastn -query "${prefix}query.fa" \
                -subject "${prefix}subject.fa" -outfmt 6
    done
done

echo
printf "%-5s %-7s %8s %8s %8s %10s %10s %10s\n" size build wall_s cpu_s peak_MB wall/blast cpu/blast mem/blast
for size in "${sizes[@]}"; do
    for build in before after blastn; do
        w=$(mean "$size.$build" 2) c=$(mean "$size.$build" 3) m=$(mean "$size.$build" 4)
        bw=$(mean "$size.blastn" 2) bc_=$(mean "$size.blastn" 3) bm=$(mean "$size.blastn" 4)
        if [ -n "$bw" ]; then
            printf "%-5s %-7s %8s %8s %8s %10.2f %10.2f %10.2f\n" "$size" "$build" "$w" "$c" "$m" \
                "$(echo "$w / $bw" | bc -l)" "$(echo "$c / $bc_" | bc -l)" "$(echo "$m / $bm" | bc -l)"
        else
            printf "%-5s %-7s %8s %8s %8s\n" "$size" "$build" "$w" "$c" "$m"
        fi
    done
    same=identical
    for round in $(seq 1 "$rounds"); do
        cmp -s "$work/$size.before.$round.out" "$work/$size.after.$round.out" || same=DIFFERENT
    done
    printf "%-5s after/before: wall %.2f  cpu %.2f  peak %.2f  output %s\n" "$size" \
        "$(echo "$(mean "$size.after" 2) / $(mean "$size.before" 2)" | bc -l)" \
        "$(echo "$(mean "$size.after" 3) / $(mean "$size.before" 3)" | bc -l)" \
        "$(echo "$(mean "$size.after" 4) / $(mean "$size.before" 4)" | bc -l)" "$same"
done
