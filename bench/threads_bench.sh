#!/usr/bin/env bash
# --threads benchmark (run by hand, not a test). Two comparisons with planted
# homologies, each run with dorv --threads N, blastn -task blastn -num_threads N
# and lastal -P N for N = 1, 4, 8 and every core, in one go on the same files:
#   (a) a query of 50 records of 200 kb against a subject of 10 records, 10 Mb
#   (b) one 10 Mb record against a subject of 20 records, 20 Mb
# Prints wall, CPU and peak memory per run, dorv's speed-up over its own
# --threads 1, and dorv's wall over lastal's and blastn's at the same N.
#   bench/threads_bench.sh [build/dorv] [scale]
# scale (default 1) multiplies every size: 0.25 runs quarter-size inputs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dorv=$(realpath "${1:-$here/../build/dorv}")
scale=${2:-1}
export DEBIAN_FRONTEND=noninteractive
for tool in blastn makeblastdb lastal lastdb /usr/bin/time bc; do
    command -v "$tool" >/dev/null || {
        apt-get update -qq >/dev/null
        apt-get install -y -qq ncbi-blast+ last-align time bc >/dev/null
        break
    }
done
work=${BENCH_DIR:-/tmp/dorv-threads-bench}; mkdir -p "$work"
cores=$(nproc)
echo "machine: $cores cores (shared with other work), $(uname -m); commit: $(git -C "$here" rev-parse --short HEAD); scale $scale"

size() { python3 -c "print(int($1 * $scale))"; }

# make_pair <name> <query records> <query record size> <subject records> <subject record size>
make_pair() {
    local name=$1 qn=$2 qs=$3 sn=$4 ss=$5
    [ -f "$work/$name-subject.fa" ] && return
    local qlen=$((qn * qs)) slen=$((sn * ss))
    python3 "$here/plant_homologies.py" 17 "$qlen" "$slen" $((qlen / 20000 + 10)) "$work/$name-raw-" >/dev/null
    python3 - "$work/$name" "$qn" "$qs" "$sn" "$ss" <<'EOF'
import sys
prefix, qn, qs, sn, ss = sys.argv[1], *map(int, sys.argv[2:])
def seq(path):
    return "".join(l.strip() for l in open(path) if not l.startswith(">"))
def write(path, s, n, size):
    with open(path, "w") as out:
        for k in range(n):
            out.write(">r%d\n" % k)
            part = s[k * size:(k + 1) * size]
            for i in range(0, len(part), 60):
                out.write(part[i:i + 60] + "\n")
write(prefix + "-query.fa", seq(prefix + "-raw-query.fa"), qn, qs)
write(prefix + "-subject.fa", seq(prefix + "-raw-subject.fa"), sn, ss)
EOF
    makeblastdb -in "$work/$name-subject.fa" -dbtype nucl -out "$work/$name-blastdb" >/dev/null
    lastdb "$work/$name-lastdb" "$work/$name-subject.fa"
}

# measure <label> <outfile> command... : prints "wall cpu peak_MB"
measure() {
    local label=$1 out=$2; shift 2
    /usr/bin/time -f "%e %U %S %M" -o "$work/$label.time" "$@" >"$out" 2>"$work/$label.err"
    read -r wall user sys rss <"$work/$label.time"
    echo "$wall $(echo "$user + $sys" | bc) $((rss / 1024))"
}

make_pair a 50 "$(size 200000)" 10 "$(size 1000000)"
make_pair b 1 "$(size 10000000)" 20 "$(size 1000000)"

for pair in a b; do
    q=$work/$pair-query.fa; s=$work/$pair-subject.fa
    echo "== ($pair) $(grep -c '>' "$q") records, $(($(grep -v '>' "$q" | tr -d '\n' | wc -c) / 1000)) kb against $(grep -c '>' "$s") records, $(($(grep -v '>' "$s" | tr -d '\n' | wc -c) / 1000)) kb"
    plain=$(measure "$pair-dorv-plain" "$work/$pair-plain.out" "$dorv" -d 3 "$q" "$s")
    echo "dorv without --threads: wall cpu MB = $plain"
    printf "%-4s %-7s %9s %9s %8s %9s %11s %11s\n" N tool wall_s cpu_s peak_MB speedup dorv/lastal dorv/blastn
    base=""
    for n in 1 4 8 "$cores"; do
        d=$(measure "$pair-dorv-$n" "$work/$pair-dorv-$n.out" "$dorv" --threads "$n" -d 3 "$q" "$s")
        cmp -s "$work/$pair-plain.out" "$work/$pair-dorv-$n.out" || echo "!! dorv --threads $n differs from the run without it"
        l=$(measure "$pair-lastal-$n" "$work/$pair-lastal-$n.out" lastal -P "$n" "$work/$pair-lastdb" "$q")
        b=$(measure "$pair-blastn-$n" "$work/$pair-blastn-$n.out" blastn -task blastn -num_threads "$n" -db "$work/$pair-blastdb" -query "$q" -outfmt 6)
        read -r dw dc dm <<<"$d"; read -r lw lc lm <<<"$l"; read -r bw bc bm <<<"$b"
        [ -z "$base" ] && base=$dw
        speedup=$(echo "scale=2; $base / $dw" | bc)
        printf "%-4s %-7s %9s %9s %8s %9s %11s %11s\n" "$n" dorv "$dw" "$dc" "$dm" "$speedup" \
            "$(echo "scale=2; $dw / $lw" | bc)" "$(echo "scale=2; $dw / $bw" | bc)"
        printf "%-4s %-7s %9s %9s %8s\n" "$n" lastal "$lw" "$lc" "$lm"
        printf "%-4s %-7s %9s %9s %8s\n" "$n" blastn "$bw" "$bc" "$bm"
    done
done
