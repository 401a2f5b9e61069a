#!/usr/bin/env bash
# workflow/Snakefile runs a split comparison and its gather with Snakemake, and the
# gathered results are the bytes of one dorv run: with the local executor
# (snakemake --cores 4), for two files and for a self comparison, and through a
# profile whose submission command runs each job script (as a cluster would).
#   bash tests/cli/cluster_workflow.sh <dorv> <source-dir>
set -u
dorv=$(realpath "$1"); src=$(realpath "$2")
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
command -v snakemake >/dev/null || fail "snakemake is not installed (tools/install_deps.sh)"

python3 "$src/bench/plant_homologies.py" 9 60000 80000 10 "$work/p-" >/dev/null || fail "inputs"
python3 - "$work" <<'PY' || fail "inputs"
import sys
d = sys.argv[1]
def seq(path):
    return "".join(l.strip() for l in open(path) if not l.startswith(">"))
def write(path, s, size):
    with open(path, "w") as out:
        for k in range(0, len(s), size):
            out.write(">r%d\n" % (k // size))
            for i in range(k, min(k + size, len(s)), 60):
                out.write(s[i:min(i + 60, k + size)] + "\n")
write(d + "/a.fa", seq(d + "/p-query.fa"), 12000)
write(d + "/b.fa", seq(d + "/p-subject.fa"), 20000)
PY

# run_workflow <name> <expected> <snakemake arguments>...
run_workflow() {
    local name=$1 expected=$2; shift 2
    mkdir -p "$work/$name"
    (cd "$work/$name" && snakemake -s "$src/workflow/Snakefile" "$@") >"$work/$name.log" 2>&1 ||
        { tail -30 "$work/$name.log"; fail "$name: snakemake failed"; }
    cmp -s "$expected" "$work/$name/out.txt" || fail "$name: gathered results differ from one run"
}

"$dorv" -d 2 "$work/a.fa" "$work/b.fa" >"$work/two.expected" 2>/dev/null || fail "one run"
[ "$(wc -l <"$work/two.expected")" -ge 5 ] || fail "too few alignments for a test"
run_workflow local-two "$work/two.expected" --cores 4 --config query="$work/a.fa" \
    subject="$work/b.fa" parts=5 options="-d 2" output=out.txt dorv="$dorv"
[ "$(ls "$work/local-two/out.txt.parts/5" | grep -c '^part-')" -eq 5 ] || fail "not five part files"

"$dorv" -d 5 -s 54 "$work/a.fa" >"$work/self.expected" 2>/dev/null || fail "one self run"
run_workflow local-self "$work/self.expected" --cores 4 --config query="$work/a.fa" subject= \
    parts=3 options="-d 5 -s 54" output=out.txt dorv="$dorv"

# A profile as a cluster site would write one, its submission command replaced by
# bash, which runs the job script Snakemake hands it.
mkdir -p "$work/profile"
printf 'cluster: "bash"\njobs: 4\nlatency-wait: 5\n' >"$work/profile/config.yaml"
run_workflow submitted "$work/two.expected" --profile "$work/profile" --config \
    query="$work/a.fa" subject="$work/b.fa" parts=4 options="-d 2" output=out.txt dorv="$dorv"
echo "cluster_workflow: local and submitted runs gathered the bytes of one run"
