#!/usr/bin/env bash
# Many-record queries (run by hand, not a test): the cost of a query split into
# many records, against the same letters in few records, at defaults.
#   (1) 50 records of 200 kb against a 10 Mb subject of 10 records, and the
#       same 10 Mb of query letters as 2 records of 5 Mb
#   (2) 20,000 records of 20 bp against one 30 kb record: the fixed cost per
#       record
# Each with dorv and blastn -task blastn in the same run; with a second dorv
# binary (an earlier build), that one too. Prints wall, CPU, peak memory, the
# 50-record / 2-record CPU ratio and the wall per record of (2).
#   bench/many_records_bench.sh [build/dorv] [other dorv]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dorv=$(realpath "${1:-$here/../build/dorv}")
other=${2:-}
command -v blastn >/dev/null || { apt-get update -qq >/dev/null; apt-get install -y -qq ncbi-blast+ time >/dev/null; }
work=${BENCH_DIR:-/tmp/dorv-many-records}; mkdir -p "$work"
echo "machine: $(nproc) cores (shared with other work); commit: $(git -C "$here" rev-parse --short HEAD)"

if [ ! -f "$work/done" ]; then
    python3 "$here/plant_homologies.py" 17 10000000 10000000 510 "$work/raw-" >/dev/null
    python3 - "$work" <<'PY'
import random, sys
d = sys.argv[1]
def seq(path):
    return "".join(l.strip() for l in open(path) if not l.startswith(">"))
def write(path, records):
    with open(path, "w") as out:
        for name, s in records:
            out.write(">" + name + "\n")
            for i in range(0, len(s), 60):
                out.write(s[i:i + 60] + "\n")
q, s = seq(d + "/raw-query.fa"), seq(d + "/raw-subject.fa")
write(d + "/q50.fa", [("r%d" % k, q[k * 200000:(k + 1) * 200000]) for k in range(50)])
write(d + "/q2.fa", [("h%d" % k, q[k * 5000000:(k + 1) * 5000000]) for k in range(2)])
write(d + "/s10.fa", [("s%d" % k, s[k * 1000000:(k + 1) * 1000000]) for k in range(10)])
r = random.Random(4)
sub = "".join(r.choice("ACGT") for _ in range(30000))
write(d + "/tiny-subject.fa", [("s", sub)])
tiny = []
for k in range(20000):
    if k % 10 == 0:
        a = r.randrange(len(sub) - 20)
        tiny.append(("q%d" % k, sub[a:a + 20]))
    else:
        tiny.append(("q%d" % k, "".join(r.choice("ACGT") for _ in range(20))))
write(d + "/tiny-query.fa", tiny)
PY
    touch "$work/done"
fi

# run <label> command... : "label wall cpu peak_MB"
run() {
    local label=$1; shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/$label.time" "$@" >"$work/$label.out" 2>"$work/$label.err"
    read -r wall user sys rss <"$work/$label.time"
    printf "%-22s %8.2f %8.2f %7d\n" "$label" "$wall" "$(echo "$user + $sys" | bc)" $((rss / 1024))
}
builds=("dorv|$dorv")
[ -n "$other" ] && builds+=("other|$(realpath "$other")")
echo "run                        wall      cpu  peak_MB"
for b in "${builds[@]}"; do
    name=${b%%|*}; bin=${b#*|}
    run "$name.q50" "$bin" -d 3 "$work/q50.fa" "$work/s10.fa"
    run "$name.q2" "$bin" -d 3 "$work/q2.fa" "$work/s10.fa"
    run "$name.tiny" "$bin" -d 3 "$work/tiny-query.fa" "$work/tiny-subject.fa"
done
run blastn.q50 blastn -task blastn -query "$work/q50.fa" -subject "$work/s10.fa" -outfmt 6
run blastn.q2 blastn -task blastn -query "$work/q2.fa" -subject "$work/s10.fa" -outfmt 6
run blastn.tiny blastn -task blastn -query "$work/tiny-query.fa" -subject "$work/tiny-subject.fa" -outfmt 6
cpu() { read -r _ u s _ <"$work/$1.time"; echo "$u + $s" | bc; }
wall() { read -r w _ <"$work/$1.time"; echo "$w"; }
for name in "${builds[@]%%|*}" blastn; do
    echo "$name: CPU 50 records / 2 records $(echo "scale=2; $(cpu $name.q50) / $(cpu $name.q2)" | bc);" \
         "wall per record of the 20,000 $(echo "scale=4; $(wall $name.tiny) * 1000 / 20000" | bc) ms"
done
[ -n "$other" ] && cmp -s "$work/dorv.q50.out" "$work/other.q50.out" && cmp -s "$work/dorv.tiny.out" "$work/other.tiny.out" &&
    echo "dorv and the other build write the same results"
exit 0
