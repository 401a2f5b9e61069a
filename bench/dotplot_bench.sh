#!/usr/bin/env bash
# Cost of the dot plot (run by hand): a run with --dotplot against the same run without it,
# on planted homologies in a query and a subject of SIZE bases each (default 10 Mb), both cut
# into 500 kb chunks. Alternating runs, medians of wall and CPU time, and the time of the dot
# plot step alone: from the last write of the text results to the close of the SVG, read from
# an strace of one more run (only write, openat and close are traced). When LAST is installed
# (Debian's last-align), its last-dotplot draws LAST's alignments of the same pair as a peer.
#   bench/dotplot_bench.sh [build/dorv] [SIZE] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dorv=$(realpath "${1:-$here/../build/dorv}")
size=${2:-10000000}
runs=${3:-3}
work=${BENCH_DIR:-/tmp/dorv-dotplot-bench}; mkdir -p "$work"
echo "machine: $(nproc) cores (shared), $(uname -m); compiler: $(c++ --version | head -1); commit: $(git -C "$here" rev-parse --short HEAD)"

prefix="$work/s$size-"
if [ ! -f "${prefix}chunked-subject.fa" ]; then
    python3 "$here/plant_homologies.py" 11 "$size" "$size" $((size / 10000)) "$prefix" >/dev/null
    for side in query subject; do
        python3 - "${prefix}$side.fa" "${prefix}chunked-$side.fa" "$side" <<'EOF'
import sys
sequence = "".join(l.strip() for l in open(sys.argv[1]) if not l.startswith(">"))
with open(sys.argv[2], "w") as out:
    for k, start in enumerate(range(0, len(sequence), 500000)):
        out.write(">%s%d\n" % (sys.argv[3], k))
        piece = sequence[start:start + 500000]
        for i in range(0, len(piece), 60):
            out.write(piece[i:i + 60] + "\n")
EOF
    done
fi
q=${prefix}chunked-query.fa; s=${prefix}chunked-subject.fa

measure() {  # name command...
    local name=$1; shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err"
    read -r wall user sys rss <"$work/$name.time"
    echo "$wall $(echo "$user + $sys" | bc) $rss"
}

plain=(); plot=()
for run in $(seq "$runs"); do
    plain+=("$(measure plain "$dorv" -d 3 "$q" "$s")")
    plot+=("$(measure plot "$dorv" -d 3 --dotplot "$work/plot.svg" "$q" "$s")")
    cmp -s "$work/plain.out" "$work/plot.out" || { echo "the text results differ"; exit 1; }
done
alignments=$(grep -vc '^#' "$work/plain.out")
strace --seccomp-bpf -f -tt -e trace=write,openat,close -o "$work/strace.log" \
    "$dorv" -d 3 --dotplot "$work/plot.svg" "$q" "$s" >"$work/traced.out" 2>/dev/null
step=$(python3 - "$work/strace.log" "$work/plot.svg" <<'EOF'
import re, sys
def seconds(stamp):
    h, m, s = stamp.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)
last_result = svg_fd = closed = None
for line in open(sys.argv[1]):
    m = re.match(r"\d+\s+(\S+) (\w+)\((\d+|[^,]*)(.*)", line)
    if not m:
        continue
    stamp, call, first, rest = m.groups()
    if call == "write" and first == "1" and svg_fd is None:
        last_result = seconds(stamp)
    elif call == "openat" and sys.argv[2] in rest:
        svg_fd = line.rsplit("=", 1)[1].strip()
    elif call == "close" and svg_fd is not None and first == svg_fd and closed is None:
        closed = seconds(stamp)
print("%.4f" % (closed - last_result))
EOF
)
python3 - "$size" "$alignments" "$step" "$(du -k "$work/plot.svg" | cut -f1)" "${plain[@]}" -- "${plot[@]}" <<'EOF'
import statistics, sys
size, alignments, step, kb = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
rest = sys.argv[5:]
cut = rest.index("--")
plain = [list(map(float, r.split())) for r in rest[:cut]]
plot = [list(map(float, r.split())) for r in rest[cut + 1:]]
def median(rows, k): return statistics.median(r[k] for r in rows)
print("== %s bp against %s bp in 500 kb chunks: %s alignments, SVG of %s kB" % (size, size, alignments, kb))
print("%-12s %8s %8s %9s  %s" % ("run", "wall_s", "cpu_s", "peak_MB", "each run's wall_s"))
for name, rows in (("no dot plot", plain), ("--dotplot", plot)):
    print("%-12s %8.2f %8.2f %9.0f  %s" % (name, median(rows, 0), median(rows, 1), median(rows, 2) / 1024,
                                         " ".join("%.2f" % r[0] for r in rows)))
print("wall ratio --dotplot / none: %.3f, cpu ratio %.3f (medians of %d runs each)"
      % (median(plot, 0) / median(plain, 0), median(plot, 1) / median(plain, 1), len(plot)))
print("dot plot step alone: %.4f s = %.3f%% of the median run without it" % (step, 100 * step / median(plain, 0)))
EOF

if command -v lastal >/dev/null && command -v last-dotplot >/dev/null; then
    [ -s "${prefix}last.maf" ] || { lastdb -uNEAR "${prefix}lastdb" "$s" && lastal -P 4 "${prefix}lastdb" "$q" >"${prefix}last.maf"; }
    times=()
    for run in $(seq "$runs"); do
        /usr/bin/time -f "%e" -o "$work/last-dotplot.time" last-dotplot "${prefix}last.maf" "$work/last.png" 2>/dev/null
        times+=("$(cat "$work/last-dotplot.time")")
    done
    python3 - "$step" "$(grep -c '^a' "${prefix}last.maf")" "${times[@]}" <<'EOF'
import statistics, sys
step, count, times = float(sys.argv[1]), sys.argv[2], [float(t) for t in sys.argv[3:]]
print("peer: last-dotplot on LAST's %s alignments of the same pair: %.3f s (median); "
      "dorv's dot plot step / last-dotplot: %.3f" % (count, statistics.median(times), step / statistics.median(times)))
EOF
fi
