#!/usr/bin/env bash
# Two dorv builds against blastn -task blastn on one-record pairs (run by hand, never a timed
# test): the 5 Mb pair three times, the 10 Mb pair twice and the 20 Mb pair once, the three
# tools one after the other each time, -d 3 for dorv, -outfmt 6 for blastn. Prints one line
# per run: tool and size, wall, user and system seconds, peak resident KB (/usr/bin/time).
#   bench/against_blastn.sh NEW_DORV OLD_DORV [pair directory]
# The pairs are d20-5M, d30-10M and d20-20M of bench/genome_bench.sh (run it once with those
# cases to make them); the directory defaults to its BENCH_DIR, /tmp/dorv-genome-bench.
set -euo pipefail
new=$1 old=$2 dir=${3:-/tmp/dorv-genome-bench}
run() { /usr/bin/time -f "$1 %e %U %S %M" "${@:2}" 2>&1 >/dev/null | tail -1; }
pair() {
    local name=$1 size=$2 rounds=$3
    for _ in $(seq "$rounds"); do
        run "new$size" "$new" -d 3 "$dir/$name-query.fa" "$dir/$name-subject.fa"
        run "old$size" "$old" -d 3 "$dir/$name-query.fa" "$dir/$name-subject.fa"
        run "blastn$size" blastn -task blastn -query "$dir/$name-query.fa" \
            -subject "$dir/$name-subject.fa" -outfmt 6
    done
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
pair d20-5M 5 3
pair d30-10M 10 2
pair d20-20M 20 1
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
