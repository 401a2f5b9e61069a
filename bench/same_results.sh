#!/usr/bin/env bash
# Result identity check for speed work (run by hand). Builds a fixed set of
# inputs, runs a dorv binary on each case in formats 1, 3 and 5, and keeps
# stdout and the run report counters (stderr without CPU and wall times).
#   bench/same_results.sh record <dorv> <refdir>   writes the references
#   bench/same_results.sh check  <dorv> <refdir>   compares against them
# Exit status 0 when every case matches, 1 otherwise (the differing cases are
# listed). Inputs live in $SAME_DIR (default /tmp/dorv-same-inputs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=${1:?record or check}
dorv=$(realpath "${2:?dorv binary}")
ref=${3:?reference directory}
inputs=${SAME_DIR:-/tmp/dorv-same-inputs}
mkdir -p "$inputs" "$ref"

make_inputs() {
    [ -f "$inputs/done" ] && return
    python3 "$here/plant_homologies.py" 11 1000000 1000000 100 "$inputs/big-" >/dev/null
    python3 "$here/plant_homologies.py" 5 200000 200000 40 "$inputs/self-" >/dev/null
    python3 "$here/plant_homologies.py" 7 300000 300000 30 "$inputs/multi-" >/dev/null
    python3 - "$inputs" <<'EOF'
import random, sys
d = sys.argv[1]
def seq(path):
    return "".join(l.strip() for l in open(path) if not l.startswith(">"))
def write(path, chunks):
    with open(path, "w") as out:
        for name, s in chunks:
            out.write(">" + name + "\n")
            for k in range(0, len(s), 60):
                out.write(s[k:k + 60] + "\n")
# One chunk holding both halves of a planted pair: forward and reverse copies
# inside one sequence (self comparison of a single chunk).
write(d + "/self.fa", [("self", seq(d + "/self-query.fa") + seq(d + "/self-subject.fa"))])
# Several chunks of unequal sizes on both sides, including a tiny one.
q = seq(d + "/multi-query.fa")
s = seq(d + "/multi-subject.fa")
write(d + "/mq.fa", [("q0", q[:90000]), ("q1", q[90000:200000]), ("q2", q[200000:])])
write(d + "/ms.fa", [("s0", s[:5]), ("s1", s[5:120000]), ("s2", s[120000:121000]),
                     ("s3", s[121000:])])
# N runs, IUPAC codes and lower-case stretches in the query chunks.
rng = random.Random(3)
def damage(t):
    t = list(t)
    for _ in range(len(t) // 5000):
        a = rng.randrange(len(t) - 3000)
        kind = rng.random()
        if kind < 0.3:
            for k in range(a, a + rng.randint(1, 200)): t[k] = "N"
        elif kind < 0.5:
            for k in range(a, a + rng.randint(1, 30)): t[k] = rng.choice("RYKWSMVHDBU")
        else:
            for k in range(a, a + rng.randint(50, 3000)): t[k] = t[k].lower()
    return "".join(t)
write(d + "/mixed.fa", [("m0", damage(q[:150000])), ("m1", damage(q[150000:]))])
EOF
    touch "$inputs/done"
}

# name|options (inputs as $I/...)
cases=(
    "big|$inputs/big-query.fa $inputs/big-subject.fa"
    "examples|$here/../examples/query.fa $here/../examples/subject.fa"
    "examples_c1|-c 1 $here/../examples/query.fa $here/../examples/subject.fa"
    "self|$inputs/self.fa"
    "self_T0|-T 0 $inputs/self.fa"
    "multi|$inputs/mq.fa $inputs/ms.fa"
    "multi_one_file|$inputs/mq.fa"
    "multi_c1|-c 1 $inputs/mq.fa $inputs/ms.fa"
    "mixed_l|-l $inputs/mixed.fa $inputs/ms.fa"
    "mixed|$inputs/mixed.fa $inputs/ms.fa"
    "seeds_trim|-p ##@#-##,###-#@-##@##,#@#-##@-### -t 20 $inputs/mq.fa $inputs/ms.fa"
    "self_c1_r1|-c 1 -r 1 $inputs/self.fa"
)

mask_paths() { sed -E 's#[^ "]*/examples/#examples/#g'; }

make_inputs
failed=0
for entry in "${cases[@]}"; do
    name=${entry%%|*}
    read -r -a args <<<"${entry#*|}"
    for format in 1 3 5; do
        out=$ref/$name.d$format
        [ "$mode" = record ] || out=$(mktemp -d)/$name.d$format
        status=0
        "$dorv" -d "$format" "${args[@]}" >"$out.stdout" 2>"$out.stderr.raw" || status=$?
        echo "$status" >"$out.status"
        grep -v -E 'cpu-time|real-time' "$out.stderr.raw" >"$out.stderr" || true
        rm -f "$out.stderr.raw"
        if [ "$mode" = check ]; then
            for part in stdout stderr status; do
                # The run report names the input files: the bundled examples are
                # compared without the folder of the checkout they were read from.
                if ! cmp -s <(mask_paths <"$out.$part") <(mask_paths <"$ref/$name.d$format.$part"); then
                    echo "DIFFERS: $name -d $format ($part)"
                    failed=1
                fi
            done
            rm -rf "$(dirname "$out")"
        fi
    done
done
[ "$mode" = check ] && { [ $failed = 0 ] && echo "all cases identical" || echo "some cases differ"; }
exit $failed
