#!/usr/bin/env bash
# Genome-scale benchmark of the presets (run by hand, never a timed test): fixed-seed
# simulated pairs with planted homologous segments (one per 10 kb, 200-2000 bp), searched by
# dorv (defaults and each preset, -d 3), blastn -task blastn, lastz at its defaults and lastz
# with its most sensitive seed setting (the 12-of-19 seed with two transitions allowed,
# --transition=2), all in the same run and on the same files, one after the other.
# For each run: wall and CPU seconds and peak memory (/usr/bin/time), planted segments found,
# fraction of planted bases covered, hits, and hits inside low-complexity stretches.
#
#   bench/genome_bench.sh [build/dorv] [case...]
# Cases (name: size, substitution rate, indel rate):
#   d10-1M d10-5M d10-10M d10-20M   10%, 2% indels      d20-*  20%, 3% indels
#   d30-*  30%, 4% indels           d35-*  35%, 5% indels           d40-*  40%, 5% indels
#   low-5M   5 Mb at 25%, 4% indels, with 10% of each file low-complexity stretches
#   sat-100k sat-400k sat-5M   self comparison of a tandem array of one 10-base unit
# Default cases: d10-20M d20-20M d30-1M d35-1M d40-1M d30-10M d35-10M low-5M sat-5M.
# TOOLS picks the runners (defaults close distant blastn lastz lastz-sensitive); without it
# each case runs what it is meant to measure: the 20 Mb pairs defaults, close and blastn
# (lastz needs hours there); the 1 Mb pairs everything; the 10 Mb pairs defaults, distant,
# blastn and both lastz runs; the low-complexity pair dorv's three settings and blastn; the
# satellite arrays dorv only. TIMEOUT (default 600 s) bounds each run; BENCH_DIR (default /tmp/dorv-genome-bench) holds the
# inputs and outputs. Prints one table per case, then the ratios of each preset to the peers.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dorv=$(realpath "${1:-$here/../build/dorv}")
shift || true
cases=("$@")
[ ${#cases[@]} -eq 0 ] && cases=(d10-20M d20-20M d30-1M d35-1M d40-1M d30-10M d35-10M low-5M sat-5M)
case_tools() {  # the runners of a case
    if [ -n "${TOOLS:-}" ]; then echo "$TOOLS"; return; fi
    case $1 in
    *-20M) echo "defaults close blastn" ;;
    *-10M) echo "defaults distant blastn lastz lastz-sensitive" ;;
    low-*) echo "defaults close distant blastn" ;;
    sat-*) echo "defaults close distant" ;;
    *) echo "defaults close distant blastn lastz lastz-sensitive" ;;
    esac
}
limit=${TIMEOUT:-600}
export DEBIAN_FRONTEND=noninteractive
for tool in blastn lastz /usr/bin/time bc; do
    command -v "$tool" >/dev/null || {
        apt-get update -qq >/dev/null
        apt-get install -y -qq ncbi-blast+ lastz time bc >/dev/null
        break
    }
done
work=${BENCH_DIR:-/tmp/dorv-genome-bench}
mkdir -p "$work"
echo "machine: $(nproc) cores (shared), $(uname -m); load: $(cut -d' ' -f1-3 /proc/loadavg);" \
    "commit: $(git -C "$here" rev-parse --short HEAD)"

size_of() {  # 1M -> 1000000, 400k -> 400000
    case $1 in
    *M) echo $((${1%M} * 1000000)) ;;
    *k) echo $((${1%k} * 1000)) ;;
    *) echo "$1" ;;
    esac
}

# make_case NAME: writes $work/NAME-{query,subject}.fa, -truth.tsv (and -low_complexity.tsv).
make_case() {
    local name=$1 prefix=$work/$1- size
    size=$(size_of "${name#*-}")
    [ -f "${prefix}done" ] && return
    case $name in
    d10-*) python3 "$here/plant_homologies.py" 10 "$size" "$size" $((size / 10000)) "$prefix" 0.10 0.02 ;;
    d20-*) python3 "$here/plant_homologies.py" 20 "$size" "$size" $((size / 10000)) "$prefix" 0.20 0.03 ;;
    d30-*) python3 "$here/plant_homologies.py" 30 "$size" "$size" $((size / 10000)) "$prefix" 0.30 0.04 ;;
    d35-*) python3 "$here/plant_homologies.py" 35 "$size" "$size" $((size / 10000)) "$prefix" 0.35 0.05 ;;
    d40-*) python3 "$here/plant_homologies.py" 40 "$size" "$size" $((size / 10000)) "$prefix" 0.40 0.05 ;;
    low-*) python3 "$here/plant_homologies.py" 25 "$size" "$size" $((size / 10000)) "$prefix" 0.25 0.04 0.10 ;;
    sat-*)
        python3 - "$size" "${prefix}query.fa" <<'EOF'
import sys
size, path = int(sys.argv[1]), sys.argv[2]
text = ("ACGTTAGCAT" * (size // 10 + 1))[:size]
with open(path, "w") as out:
    out.write(">satellite\n")
    for k in range(0, size, 60):
        out.write(text[k:k + 60] + "\n")
EOF
        : >"${prefix}truth.tsv" ;;
    *) echo "unknown case $name" >&2; exit 1 ;;
    esac
    touch "${prefix}done"
}

# measure NAME OUT command...: prints "wall cpu peak_kB status" (status 124: timed out).
measure() {
    local name=$1 out=$2 status=0
    shift 2
    /usr/bin/time -v -o "$work/$name.time" timeout "$limit" "$@" >"$out" 2>"$work/$name.err" ||
        status=$?
    local wall user sys rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0;
        for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$work/$name.time")
    user=$(awk -F': ' '/User time/ {print $2}' "$work/$name.time")
    sys=$(awk -F': ' '/System time/ {print $2}' "$work/$name.time")
    rss=$(awk -F': ' '/Maximum resident/ {print $2}' "$work/$name.time")
    echo "$wall $(echo "$user + $sys" | bc) $rss $status"
}

run_tool() {  # TOOL CASE: runs one tool on one case, prints its table row
    local tool=$1 name=$2 prefix=$work/$2- format out q s size
    q=${prefix}query.fa
    s=${prefix}subject.fa
    out=$work/$name.$tool.out
    size=$(size_of "${name#*-}")
    if [[ $name == sat-* ]]; then s=""; fi
    local result
    case $tool in
    defaults) format=dorv3; result=$(measure "$name.$tool" "$out" "$dorv" -d 3 "$q" $s) ;;
    close | distant)
        format=dorv3; result=$(measure "$name.$tool" "$out" "$dorv" --preset "$tool" -d 3 "$q" $s) ;;
    blastn)
        format=blast6
        result=$(measure "$name.$tool" "$out" blastn -task blastn -query "$q" -subject "${s:-$q}" -outfmt 6) ;;
    lastz)
        format=lastz
        result=$(measure "$name.$tool" "$out" lastz "${s:-$q}" "$q" \
            --format=general-:zstart1,end1,zstart2,end2,strand2) ;;
    lastz-sensitive)
        format=lastz
        result=$(measure "$name.$tool" "$out" lastz "${s:-$q}" "$q" --seed=12of19 --transition=2 \
            --format=general-:zstart1,end1,zstart2,end2,strand2) ;;
    *) echo "unknown tool $tool" >&2; exit 1 ;;
    esac
    local low=""
    [ -f "${prefix}low_complexity.tsv" ] && low=${prefix}low_complexity.tsv
    local score="- - - - -"
    if [[ $name != sat-* ]]; then
        score=$(python3 "$here/score_coverage.py" "${prefix}truth.tsv" "$format" "$out" "$size" $low)
    else
        score="0 0 0 $(grep -cv '^#' "$out" || true) 0"
    fi
    read -r wall cpu rss status <<<"$result"
    read -r found total covered hits low_hits <<<"$score"
    printf "%-16s %8s %8s %8s %7s %10s %8s %9s %9s\n" "$tool" "$wall" "$cpu" "$((rss / 1024))" \
        "$status" "$found/$total" "$covered" "$hits" "$low_hits" | tee -a "$work/$name.table"
}

ratio() { echo "scale=3; $1 / $2" | bc; }

for name in "${cases[@]}"; do
    make_case "$name"
    echo "== $name (load $(cut -d' ' -f1 /proc/loadavg))"
    : >"$work/$name.table"
    printf "%-16s %8s %8s %8s %7s %10s %8s %9s %9s\n" tool wall_s cpu_s peak_MB status found \
        bases hits low_hits
    read -r -a tools <<<"$(case_tools "$name")"
    for tool in "${tools[@]}"; do
        # The satellite self comparisons measure dorv's own settings only.
        [[ $name == sat-* && $tool != defaults && $tool != close && $tool != distant ]] && continue
        run_tool "$tool" "$name"
    done
    # Ratios of each preset and of the defaults to each peer of this run.
    for mine in defaults close distant; do
        row=$(awk -v t="$mine" '$1 == t' "$work/$name.table")
        [ -n "$row" ] || continue
        read -r _ mw mc _ <<<"$row"
        for peer in blastn lastz lastz-sensitive; do
            prow=$(awk -v t="$peer" '$1 == t' "$work/$name.table")
            [ -n "$prow" ] || continue
            read -r _ pw pc _ <<<"$prow"
            echo "  $mine/$peer: wall $(ratio "$mw" "$pw"), cpu $(ratio "$mc" "$pc")"
        done
    done
done
