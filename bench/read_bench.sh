#!/usr/bin/env bash
# Times the whole read of a multi-FASTA file (both passes, store, chunk tables,
# nucleotide and trinucleotide counts) against `seqkit stats` on the same plain
# and gzip files, in the same run. Run by hand, not a test:
#   bench/read_bench.sh [WORK_DIR]        (default /tmp/dorv_read_bench)
# Environment: BYTES (file size, default 200000000), SEED (default 42),
# REPEAT (runs per command, default 5; the median is reported).
# Targets: plain read no slower than seqkit stats, compressed read at most twice
# seqkit's time, peak memory within 1.1 bytes per letter plus the chunk tables.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/dorv_read_bench}
bytes=${BYTES:-200000000}
seed=${SEED:-42}
repeat=${REPEAT:-5}
cxx=${CXX:-g++}
mkdir -p "$work"

if ! command -v seqkit >/dev/null; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "seqkit is missing: apt-get install seqkit" >&2
        exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq seqkit >/dev/null
fi
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: apt-get install time" >&2; exit 1; }

# The reader driver: the bench target when the whole project links, otherwise
# the same program built by hand from the modules it needs.
reader="$work/read_once_bench"
build="$root/build-bench"
if cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDORV_BUILD_TESTS=OFF \
        -DDORV_BUILD_BENCH=ON >/dev/null 2>&1 &&
    cmake --build "$build" --target read_once_bench -j "$(nproc)" >/dev/null 2>&1; then
    cp "$build/read_once_bench" "$reader"
    how="cmake target read_once_bench (dorv_core)"
else
    "$cxx" -O2 -std=c++17 -I"$root/src" -o "$reader" "$root/bench/read_once_bench.cpp" \
        "$root"/src/sequence/*.cpp "$root/src/driver/messages.cpp" \
        "$root/src/driver/memory.cpp" "$root/src/driver/params.cpp" -lz -lpthread
    how="built by hand from src/sequence and the config units (-O2)"
fi
"$cxx" -O2 -std=c++17 -o "$work/make_fasta_tool" "$root/bench/make_fasta_tool.cpp"

plain="$work/reads_${bytes}_${seed}.fa"
packed="$plain.gz"
if [ ! -s "$plain" ]; then
    "$work/make_fasta_tool" "$plain" "$bytes" "$seed"
    rm -f "$packed"
fi
[ -s "$packed" ] || gzip -6 -c "$plain" >"$packed"
cat "$plain" "$packed" >/dev/null  # both passes read from the page cache

# median of the numbers on standard input
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# measure NAME COMMAND...: REPEAT runs; sets wall, cpu and rss (KB) to the medians
measure() {
    local name=$1
    shift
    local log="$work/time_$name.txt"
    : >"$log"
    for _ in $(seq "$repeat"); do
        /usr/bin/time -f "%e %U %S %M" -o "$log.one" "$@" >"$work/out_$name.txt" 2>&1
        cat "$log.one" >>"$log"
    done
    wall=$(awk '{ print $1 }' "$log" | median)
    cpu=$(awk '{ print $2 + $3 }' "$log" | median)
    rss=$(awk '{ print $4 }' "$log" | median)
    printf '%-14s wall %6.3f s  cpu %6.3f s  peak RSS %8d KB\n' "$name" "$wall" "$cpu" "$rss"
}

echo "machine:  $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs"
echo "compiler: $("$cxx" --version | head -1)"
echo "commit:   $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "reader:   $how"
echo "seqkit:   $(seqkit version 2>/dev/null | head -1)"
echo "files:    $plain ($(stat -c %s "$plain") bytes), gzip $(stat -c %s "$packed") bytes; $repeat runs each, medians"
echo

measure dorv_plain "$reader" "$plain"
dorv_plain_wall=$wall dorv_plain_rss=$rss
dorv_plain_cpu=$cpu
measure dorv_narrow "$reader" "$plain" narrow  # 16-byte scans only
dorv_narrow_wall=$wall
measure seqkit_plain seqkit stats "$plain"
seqkit_plain_wall=$wall seqkit_plain_cpu=$cpu
measure dorv_gzip "$reader" "$packed"
dorv_gzip_wall=$wall dorv_gzip_rss=$rss
dorv_gzip_cpu=$cpu
measure seqkit_gzip seqkit stats "$packed"
seqkit_gzip_wall=$wall seqkit_gzip_cpu=$cpu

letters=$(awk '{ print $2 }' "$work/out_dorv_plain.txt")
chunks=$(awk '{ print $4 }' "$work/out_dorv_plain.txt")
echo
echo "reader: $(cat "$work/out_dorv_plain.txt")"
awk -v dp="$dorv_plain_wall" -v sp="$seqkit_plain_wall" -v dg="$dorv_gzip_wall" \
    -v sg="$seqkit_gzip_wall" -v rp="$dorv_plain_rss" -v rg="$dorv_gzip_rss" \
    -v dpc="$dorv_plain_cpu" -v spc="$seqkit_plain_cpu" -v dgc="$dorv_gzip_cpu" \
    -v sgc="$seqkit_gzip_cpu" -v dn="$dorv_narrow_wall" \
    -v letters="$letters" -v chunks="$chunks" 'BEGIN {
    printf "plain: dorv / seqkit wall = %.2f (target <= 1); 16-byte scans only %.2f\n", dp / sp, dn / sp
    printf "gzip:  dorv / seqkit wall = %.2f (target <= 2)\n", dg / sg
    # The reader uses helper threads on large stores: its CPU time is shown too.
    printf "cpu:   dorv / seqkit plain %.2f, gzip %.2f\n", dpc / spc, dgc / sgc
    tables = chunks * (8 + 8 + 8 + 64)  # the three tables and a short name per chunk
    printf "peak RSS per letter: plain %.3f, gzip %.3f bytes (target <= 1.1 plus %d bytes of chunk tables)\n",
        rp * 1024 / letters, rg * 1024 / letters, tables
}'
