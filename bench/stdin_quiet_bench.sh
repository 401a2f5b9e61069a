#!/usr/bin/env bash
# What reading the query from standard input ("-": a pipe, a gzip pipe, a redirected
# file) and --quiet cost against naming the file, with blastn, which also reads "-",
# measured the same way in the same run. Prints the median time and peak memory of each
# way, and each against the same program reading the file by name. Run by hand.
#   bash bench/stdin_quiet_bench.sh <dorv> [runs (default 5)] [query bases (default 8000000)]
set -eu
dorv=$1; runs=${2:-5}; query_bases=${3:-8000000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/plant_homologies.py" 7 "$query_bases" 1000000 60 "$work/b-" >/dev/null
q=$work/b-query.fa; s=$work/b-subject.fa
gzip -c "$q" >"$q.gz"

# name|command (the results go to $work/<name>.out)
ways=(
    "dorv file|'$dorv' -d 3 '$q' '$s'"
    "dorv --quiet|'$dorv' --quiet -d 3 '$q' '$s'"
    "dorv pipe|cat '$q' | '$dorv' -d 3 - '$s'"
    "dorv gzip pipe|cat '$q.gz' | '$dorv' -d 3 - '$s'"
    "dorv redirected|'$dorv' -d 3 - '$s' <'$q'"
    "blastn file|blastn -query '$q' -subject '$s' -outfmt 6"
    "blastn pipe|cat '$q' | blastn -query - -subject '$s' -outfmt 6"
)

printf '%s bases against 1000000, %s runs each, median (the machine may be shared)\n' \
    "$query_bases" "$runs"
printf '%-16s %9s %8s %10s %8s\n' way seconds "x file" "peak MB" "x file"
declare -A base_time base_memory
for entry in "${ways[@]}"; do
    name=${entry%%|*}; command=${entry#*|}
    : >"$work/times"
    for _ in $(seq "$runs"); do
        # The time of the whole pipeline; the memory of dorv or blastn (the largest process).
        /usr/bin/time -o "$work/one" -f '%e %M' bash -c "$command >'$work/$name.out' 2>/dev/null"
        cat "$work/one" >>"$work/times"
    done
    seconds=$(cut -d' ' -f1 "$work/times" | sort -g | sed -n "$(((runs + 1) / 2))p")
    memory=$(cut -d' ' -f2 "$work/times" | sort -g | sed -n "$(((runs + 1) / 2))p")
    program=${name%% *}
    if [ -z "${base_time[$program]:-}" ]; then
        base_time[$program]=$seconds; base_memory[$program]=$memory
    fi
    awk -v n="$name" -v t="$seconds" -v m="$memory" -v bt="${base_time[$program]}" \
        -v bm="${base_memory[$program]}" \
        'BEGIN { printf "%-16s %9.2f %8.2f %10.1f %8.2f\n", n, t, t / bt, m / 1024, m / bm }'
done
for name in "dorv --quiet" "dorv pipe" "dorv gzip pipe" "dorv redirected"; do
    cmp -s "$work/dorv file.out" "$work/$name.out" || echo "RESULTS DIFFER: $name"
done
cmp -s "$work/blastn file.out" "$work/blastn pipe.out" || echo "RESULTS DIFFER: blastn pipe"
