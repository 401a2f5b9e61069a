#!/usr/bin/env bash
# Whole-run benchmark (run by hand): planted homologies in a 1 Mb pair and a
# 10 Mb pair, searched by dorv (defaults, -d 3), blastn -task blastn and lastz
# (defaults) in the same run. Prints wall time, CPU time, peak memory and the
# fraction of planted segments found, and the ratios of dorv to each peer.
#   bench/search_bench.sh [build/dorv] [sizes...]     e.g. bench/search_bench.sh build/dorv 1000000
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dorv=$(realpath "${1:-$here/../build/dorv}")
shift || true
sizes=("$@"); [ ${#sizes[@]} -eq 0 ] && sizes=(1000000 10000000)
export DEBIAN_FRONTEND=noninteractive
for tool in blastn lastz /usr/bin/time; do
    command -v "$tool" >/dev/null || { apt-get update -qq >/dev/null; apt-get install -y -qq ncbi-blast+ lastz time >/dev/null; break; }
done
work=${BENCH_DIR:-/tmp/dorv-search-bench}; mkdir -p "$work"
echo "machine: $(nproc) cores, $(uname -m); compiler: $(c++ --version | head -1); commit: $(git -C "$here" rev-parse --short HEAD)"

measure() {  # name outfile command...
    local name=$1 out=$2; shift 2
    /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" "$@" >"$out" 2>"$work/$name.err"
    read -r wall user sys rss <"$work/$name.time"
    echo "$wall $(echo "$user + $sys" | bc) $rss"
}

for size in "${sizes[@]}"; do
    segments=$((size / 10000))
    prefix="$work/s$size-"
    [ -f "${prefix}truth.tsv" ] || python3 "$here/plant_homologies.py" 11 "$size" "$size" "$segments" "$prefix"
    q=${prefix}query.fa; s=${prefix}subject.fa
    declare -A result
    result[dorv]=$(measure dorv-$size "$work/dorv-$size.out" "$dorv" -d 3 "$q" "$s")
    result[blastn]=$(measure blastn-$size "$work/blastn-$size.out" blastn -task blastn -query "$q" -subject "$s" -outfmt 6)
    result[lastz]=$(measure lastz-$size "$work/lastz-$size.out" lastz "$s" "$q" --format=general-:zstart1,end1,zstart2,end2,strand2)
    found_dorv=$(python3 "$here/score_hits.py" "${prefix}truth.tsv" dorv3 "$work/dorv-$size.out")
    found_blastn=$(python3 "$here/score_hits.py" "${prefix}truth.tsv" blast6 "$work/blastn-$size.out")
    found_lastz=$(python3 "$here/score_hits.py" "${prefix}truth.tsv" lastz "$work/lastz-$size.out" "$size")
    echo "== $size bp against $size bp, $segments planted segments"
    printf "%-8s %10s %10s %12s %10s\n" tool wall_s cpu_s peak_MB found
    for tool in dorv blastn lastz; do
        read -r wall cpu rss <<<"${result[$tool]}"
        f="found_$tool"; read -r hit total <<<"${!f}"
        printf "%-8s %10s %10s %12s %10s\n" "$tool" "$wall" "$cpu" "$((rss / 1024))" "$hit/$total"
    done
    read -r dw dc dm <<<"${result[dorv]}"
    for peer in blastn lastz; do
        read -r pw pc pm <<<"${result[$peer]}"
        echo "dorv/$peer: wall $(echo "scale=3; $dw / $pw" | bc), cpu $(echo "scale=3; $dc / $pc" | bc), memory $(echo "scale=3; $dm / $pm" | bc)"
    done
    grep -E 'single hit  |chain.\(\+\)' "$work/dorv-$size.err" || true
done
