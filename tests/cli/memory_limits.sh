#!/usr/bin/env bash
# Memory and time bounds of the real binary: runs whose index, input copy, store,
# seed hits or set-up statistics would not fit the memory budget (--max-memory,
# ulimit -v) or would not end, each stopped with its message, status 1 and no
# results written; and runs that fit, whose results the budget does not change.
# Usage: memory_limits.sh <path-to-dorv> <source-dir>
set -u

dorv=$1
# A refusal ends the process from the thread that meets it, while the other
# threads of the search still run: the error path exits without joining them,
# which ThreadSanitizer would report as a thread leak.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}report_thread_leaks=0"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $1" >&2
    failures=$((failures + 1))
}

python3 - "$work" <<'PY'
import random, sys
d = sys.argv[1]
rng = random.Random(16)
def write(path, records):
    with open(path, "w") as out:
        for name, s in records:
            out.write(">" + name + "\n")
            for k in range(0, len(s), 60):
                out.write(s[k:k + 60] + "\n")
def seq(n):
    return "".join(rng.choice("ACGT") for _ in range(n))
subject = seq(30000)
# The query holds a mutated copy of part of the subject, so that runs find hits.
part = list(subject[5000:15000])
for k in range(0, len(part), 7):
    part[k] = rng.choice("ACGT")
write(d + "/query.fa", [("q1", seq(5000) + "".join(part) + seq(5000))])
write(d + "/subject.fa", [("s1", subject)])
write(d + "/large.fa", [("big", seq(24 << 20))])
PY

# expect_refusal <name> <message pattern> <command...>: the command (run with a
# 60 s bound) must exit with status 1, print the pattern on its last standard
# error line and write no results (standard output is the results file).
expect_refusal() {
    local name=$1 pattern=$2
    shift 2
    timeout 60 "$@" >"$work/out" 2>"$work/err"
    local got=$?
    [ "$got" -eq 1 ] || fail "$name: exit status $got, expected 1"
    tail -n 1 "$work/err" | grep -Eq -- "$pattern" ||
        fail "$name: last line of standard error is \"$(tail -n 1 "$work/err")\""
    [ -s "$work/out" ] && fail "$name: results written"
}

q=$work/query.fa
s=$work/subject.fa
# A sanitizer build maps terabytes of shadow memory, so it cannot start under an
# address-space limit, and its resident memory grows with every page the run
# writes (ThreadSanitizer's by several times, and its calloc writes whole
# blocks): the rows that need the plain build's figures are then left out.
if (prlimit --as=600000000 "$dorv" -v) >/dev/null 2>&1; then
    plain_build=1
else
    plain_build=0
    echo "note: a sanitizer build; the address-space rows and the exact resident sizes are skipped" >&2
fi
plain_only() {
    [ "$plain_build" -eq 1 ] || return 0
    "$@"
}
as_limit() {
    plain_only expect_refusal "$@"
}
need='\* Error : not enough memory: '
# What the binary holds before its first large block (a sanitizer build holds
# far more): the --max-memory limits below are set above it.
"$dorv" --max-memory 1K "$q" "$s" >/dev/null 2>"$work/probe"
held=$(sed -n 's/.*the run holds \([0-9.]*\) \([KM]\)iB.*/\1 \2/p' "$work/probe" |
    awk '{ v = $1; if ($2 == "K") v = v / 1024; printf "%d", v + 1 }')
[ -n "$held" ] || { fail "probe: no held size in \"$(cat "$work/probe")\""; held=0; }
mib() { echo "$((held + $1))"; }

# name | message | command
# The limit leaves room for the growth of a sanitizer build's resident memory
# between the probe and the index (about 30 MiB under ThreadSanitizer), so that
# the refusal is the one of the index's pages, not of its smaller exclusion table.
expect_refusal wide_seed_max_memory \
    "^${need}the index of seed 1 needs 78\.[0-9] MiB \(-p: its weight gives 2\^26 codes, a table of 8 bytes per code, for a query chunk of 20000 letters.*--max-memory allows $(mib 64)\.0 MiB$" \
    "$dorv" --max-memory "$(mib 64)M" -p '#############' "$q" "$s"
as_limit wide_seed_address_space \
    "^${need}the index of seed 1 needs 8\.0 GiB \(-p: its weight gives 2\^30 codes.*the address-space limit \(ulimit -v\) allows" \
    prlimit --as=2000000000 "$dorv" -p '###############' "$q" "$s"
expect_refusal light_seed_hits \
    "^${need}the seed hits of the search needs .*a light seed .*--max-memory allows $(mib 300)\.0 MiB$" \
    "$dorv" --max-memory "$(mib 300)M" -p '#' "$q" "$s"
as_limit light_seed_hits_address_space \
    "^${need}the seed hits of the search needs .*the address-space limit \(ulimit -v\)" \
    prlimit --as=1000000000 "$dorv" -p '#' "$q" "$s"
expect_refusal endless_device \
    "^${need}the copy of \"/dev/zero\" needs .*read into memory whole.*--max-memory allows $(mib 256)\.0 MiB$" \
    "$dorv" --max-memory "$(mib 256)M" /dev/zero "$s"
as_limit endless_pipe \
    "^${need}the copy of \"/dev/stdin\" needs .*the address-space limit \(ulimit -v\)" \
    bash -c 'yes ACGTTGCA | prlimit --as=600000000 "$0" /dev/stdin "$1"' "$dorv" "$s"
expect_refusal endless_pipe_max_memory \
    "^${need}the copy of \"/dev/stdin\" needs .*--max-memory allows $(mib 128)\.0 MiB$" \
    bash -c 'yes ACGTTGCA | "$0" --max-memory "$2" /dev/stdin "$1"' "$dorv" "$s" "$(mib 128)M"
plain_only expect_refusal store_max_memory \
    "^${need}the sequence of \".*/large\.fa\" needs 24\.0 MiB \(25165824 letters in 1 records\).*--max-memory allows $(mib 16)\.0 MiB$" \
    "$dorv" --max-memory "$(mib 16)M" "$work/large.fa" "$s"
plain_only expect_refusal reverse_strand_max_memory \
    "^${need}the reverse complement of the first file needs 24\.0 MiB" \
    "$dorv" --max-memory "$(mib 40)M" "$work/large.fa" "$s"
for m in 85 95 99; do
    expect_refusal "mutation_rate_$m" \
        "^\* Error : -m $m with -a 5 and a seed of weight 18: a run of 9 matches takes more than 4194304 positions .*the limit; lower -m" \
        "$dorv" -m "$m" "$q" "$s"
done
expect_refusal tolerance_with_high_rate \
    "^\* Error : -m 79 with -a 1 and a seed of weight 18: .* more than 4194304 positions" \
    "$dorv" -m 79 -a 1 "$q" "$s"
expect_refusal indel_rate_shift_variance \
    "^\* Error : -i 100 with a chain length of 1047065 positions .*variance of 1047065, more than the limit of 262144; lower -i or -m$" \
    "$dorv" -i 100 -m 75 "$q" "$s"
for value in 0 12X 1.5G -1 '' 99999999999999999999; do
    expect_refusal "max_memory_value_'$value'" \
        "^\* Error : --max-memory needs a size in bytes, or with K, M, G or T \(for example 512M or 4G\), not \"$value\"$" \
        "$dorv" --max-memory "$value" "$q" "$s"
done

# Runs that fit: the same results with and without a budget, including a rate
# near its limit and a light seed that fits.
same_results() {
    local name=$1
    shift
    "$dorv" "$@" "$q" "$s" >"$work/plain" 2>/dev/null || fail "$name: plain run failed"
    timeout 120 "$dorv" --max-memory 2G "$@" "$q" "$s" >"$work/budget" 2>/dev/null ||
        fail "$name: run with --max-memory failed"
    [ -s "$work/plain" ] || fail "$name: no results"
    cmp -s "$work/plain" "$work/budget" || fail "$name: results differ under the budget"
}
same_results defaults
same_results high_rate -m 78
same_results wide_seed -p '###########'
plain_only same_results sparse_index_seed -p '##############'
same_results light_seed_fits -p '####' -d 3

if [ "$failures" -ne 0 ]; then
    echo "$failures memory check(s) failed" >&2
    exit 1
fi
