#!/usr/bin/env bash
# Split-comparison benchmark (run by hand, not a test). The 50-record pair of the
# --threads benchmark (a query of 50 records of 200 kb against a subject of 10 records,
# 10 Mb, planted homologies) run once as one dorv job, once with --threads 8, and then
# split into 2, 4 and 8 parts run by Snakemake (workflow/Snakefile, local executor,
# --cores 8) on this machine. Every dorv job runs under /usr/bin/time. Prints, per
# split: the wall of the whole Snakemake run, the CPU of all jobs, the peak memory of
# the largest part, the split overhead (CPU of the parts over the CPU of the one-job
# run; target at most 1.15) and the gather cost (wall of the gather job over the wall
# of the one-job run; target under 5%). The gathered results are compared with the
# one-job run's.
#   bench/cluster_bench.sh [build/dorv] [scale] [repeats]
# scale (default 1) multiplies every record size; repeats (default 1) repeats every
# round and keeps each figure's median.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dorv=$(realpath "${1:-$here/../build/dorv}")
scale=${2:-1}
repeats=${3:-1}
command -v snakemake >/dev/null || { echo "snakemake is not installed (tools/install_deps.sh)"; exit 1; }
work=${BENCH_DIR:-/tmp/dorv-cluster-bench}; mkdir -p "$work"
echo "machine: $(nproc) cores (shared with other work), $(uname -m); commit: $(git -C "$here" rev-parse --short HEAD); scale $scale; repeats $repeats"

size() { python3 -c "print(int($1 * $scale))"; }
qs=$(size 200000); ss=$(size 1000000)
q=$work/query.fa; s=$work/subject.fa
if [ ! -f "$s" ]; then
    # The same generator, seed and cuts as the (a) pair of bench/threads_bench.sh.
    qlen=$((50 * qs)); slen=$((10 * ss))
    python3 "$here/plant_homologies.py" 17 "$qlen" "$slen" $((qlen / 20000 + 10)) "$work/raw-" >/dev/null
    python3 - "$work" "$qs" "$ss" <<'EOF'
import sys
d, qs, ss = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def seq(path):
    return "".join(l.strip() for l in open(path) if not l.startswith(">"))
def write(path, s, n, size):
    with open(path, "w") as out:
        for k in range(n):
            out.write(">r%d\n" % k)
            part = s[k * size:(k + 1) * size]
            for i in range(0, len(part), 60):
                out.write(part[i:i + 60] + "\n")
write(d + "/query.fa", seq(d + "/raw-query.fa"), 50, qs)
write(d + "/subject.fa", seq(d + "/raw-subject.fa"), 10, ss)
EOF
fi

# Each dorv job of the workflow goes through this wrapper, which keeps its wall, user
# and system CPU seconds and peak memory (kB) in $TIMES/<job>.time.
cat >"$work/timed_dorv.sh" <<EOF
#!/usr/bin/env bash
job=\$(printf '%s\n' "\$@" | awk '/^--part\$/ { getline; gsub("/", "-of-"); print "part-" \$0 } /^--gather\$/ { print "gather" }')
exec /usr/bin/time -f "%e %U %S %M" -o "\$TIMES/\$job.time" "$dorv" "\$@"
EOF
chmod +x "$work/timed_dorv.sh"

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# run_timed <label> command...: keeps "wall cpu peak_kB" in $work/<label>.time
run_timed() {
    local label=$1; shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/$label.raw" "$@" >"$work/$label.out" 2>"$work/$label.err"
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/$label.raw" >"$work/$label.time"
}

# One round: the one-job run, --threads 8, then the three splits, so that every ratio
# compares runs made under the same load of the shared machine.
declare -A wall_of cpu_of mem_of part_cpu_of overhead_of gather_of gather_wall_of
singles=(); single_cpus=(); single_mems=(); threads_walls=()
for r in $(seq 1 "$repeats"); do
    run_timed single "$dorv" -d 3 "$q" "$s"
    read -r sw sc sm <"$work/single.time"; singles+=("$sw"); single_cpus+=("$sc"); single_mems+=("$sm")
    run_timed threads8 "$dorv" --threads 8 -d 3 "$q" "$s"
    read -r tw tc tm <"$work/threads8.time"; threads_walls+=("$tw")
    cmp -s "$work/single.out" "$work/threads8.out" || echo "!! --threads 8 differs from the one-job run"
    for n in 2 4 8; do
        run_dir=$work/split-$n; rm -rf "$run_dir" "$work/times-$n"; mkdir -p "$run_dir" "$work/times-$n"
        (cd "$run_dir" && TIMES=$work/times-$n /usr/bin/time -f "%e" -o "$work/snakemake-$n.wall" \
            snakemake -s "$here/../workflow/Snakefile" --cores 8 --quiet --config query="$q" \
            subject="$s" parts="$n" options="-d 3" output=out.txt dorv="$work/timed_dorv.sh" \
            >"$work/snakemake-$n.log" 2>&1) || { tail -20 "$work/snakemake-$n.log"; exit 1; }
        cmp -s "$work/single.out" "$run_dir/out.txt" || echo "!! $n parts gathered differ from the one-job run"
        part_cpu=$(cat "$work/times-$n"/part-*.time | awk '{ c += $2 + $3 } END { printf "%.2f", c }')
        read -r gw gu gs gm <"$work/times-$n/gather.time"
        wall_of[$n]+="$(cat "$work/snakemake-$n.wall") "
        cpu_of[$n]+="$(echo "$part_cpu + $gu + $gs" | bc) "
        part_cpu_of[$n]+="$(cat "$work/times-$n"/part-*.time | awk '{ c = $2 + $3; if (c > m) m = c } END { printf "%.2f", m }') "
        mem_of[$n]+="$(cat "$work/times-$n"/part-*.time | awk '{ if ($4 > m) m = $4 } END { print int(m / 1024) }') "
        overhead_of[$n]+="$(echo "scale=3; $part_cpu / $sc" | bc) "
        gather_of[$n]+="$(echo "scale=4; $gw / $sw" | bc) "
        gather_wall_of[$n]+="$gw "
    done
done
sw=$(printf '%s\n' "${singles[@]}" | median)
sc=$(printf '%s\n' "${single_cpus[@]}" | median)
sm=$(printf '%s\n' "${single_mems[@]}" | median)
tw=$(printf '%s\n' "${threads_walls[@]}" | median)
echo "query $(grep -c '>' "$q") records x ${qs} b, subject $(grep -c '>' "$s") records x ${ss} b"
echo "one job: wall ${sw}s, cpu ${sc}s, peak $((sm / 1024)) MB; --threads 8: wall ${tw}s (medians)"
printf "%-5s %9s %9s %9s %10s %11s %11s %9s %9s %9s\n" parts wall_s cpu_s part_MB part_cpu_s \
    overhead gather_cost gather_s wall/one wall/thr8
m() { tr ' ' '\n' <<<"$1" | grep . | median; }
for n in 2 4 8; do
    wall=$(m "${wall_of[$n]}")
    printf "%-5s %9s %9s %9s %10s %11s %11s %9s %9s %9s\n" "$n" "$wall" "$(m "${cpu_of[$n]}")" \
        "$(m "${mem_of[$n]}")" "$(m "${part_cpu_of[$n]}")" "$(m "${overhead_of[$n]}")" \
        "$(m "${gather_of[$n]}")" "$(m "${gather_wall_of[$n]}")" \
        "$(echo "scale=2; $wall / $sw" | bc)" "$(echo "scale=2; $wall / $tw" | bc)"
done
echo "overheads of each round: 2 parts ${overhead_of[2]}; 4 parts ${overhead_of[4]}; 8 parts ${overhead_of[8]}"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "part_MB: peak memory of the largest part; part_cpu_s: CPU of the longest part;"
echo "overhead: CPU of all parts / CPU of the one-job run; gather_cost: gather wall / one-job wall"
