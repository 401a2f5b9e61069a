#!/usr/bin/env bash
# Failures through the real binary: the -o results are complete or absent (errors,
# signals, file-size limit, full disk), -o naming an input, one error message on a
# line of its own, short query records skipped with -S 0, one file named twice,
# refused seeds, the -s 2 order and the lambda error.
#   bash tests/cli/fail_safe.sh <dorv> <source-dir>
set -u
dorv=$1; src=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
umask 022

/usr/bin/python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
rng = random.Random(16)
def rand(n): return "".join(rng.choice("ACGT") for _ in range(n))
def mutate(text): return "".join(c if rng.random() > 0.04 else rng.choice("ACGT") for c in text)
def fasta(path, records):
    with open(path, "w") as h:
        for name, seq in records:
            h.write(">%s\n" % name)
            for i in range(0, len(seq), 70):
                h.write(seq[i:i + 70] + "\n")
a, b = rand(3000), rand(2500)
fasta(work + "/tiny.fa", [("big1", a), ("tiny", "ACGTACG"), ("big2", b)])
fasta(work + "/sub.fa", [("x", a[:1500] + b[500:2000])])
fasta(work + "/one_letter.fa", [("polyA", "A" * 60)])
# Many copies of one unit: a self comparison with a large output (about 70 MB in -d 1).
unit = rand(400)
fasta(work + "/repeats.fa", [("rep", "".join(mutate(unit) + rand(50) for _ in range(250)))])
# Unrelated pair searched with a light seed: a search phase of a second or more.
fasta(work + "/slow_q.fa", [("q", rand(300000))])
fasta(work + "/slow_s.fa", [("s", rand(300000))])
PY
q=$src/examples/query.fa
s=$src/examples/subject.fa
"$dorv" -d 3 "$q" "$s" >"$work/reference.txt" 2>/dev/null || fail "reference run"

# Temporary results files left in a folder.
leftovers() { find "$1" -maxdepth 1 -name '.*.dorv-*' | wc -l; }

# --- Errors with -o: status, message (printed once), the earlier results untouched,
# nothing left over.
# name | status | text expected on standard error | ulimit | arguments (RES: the -o target)
error_cases=(
    "lambda_without_root|1|Lambda value cannot be computed||-M 0 -o RES $work/one_letter.fa $s"
    "empty_seed|1|pattern \"\"  doesn't have any \"#\" or \"@\" symbol||-p ,##### -o RES $q $s"
    "joker_only_seed|1|pattern \"---\"  doesn't have any \"#\" or \"@\" symbol||-o RES -p ###,--- $q"
    "unreadable_input|1|Can't open file \"$work/missing.fa\"||-o RES $q $work/missing.fa"
    "empty_input|1|* Error : empty file||-o RES $work/empty.fa"
    "folder_not_writable|1|Can't create file \"$work/no/such/res.txt\"||-o $work/no/such/res.txt $q $s"
    "full_device|1|unable to write the results: No space left on device||-o /dev/full $q $s"
    "file_size_limit|1|unable to write the results: File too large|-f 8|-d 1 -o RES $q $s"
    # Both strand workers run out of memory at about the same time: one message.
    "memory_cap_both_strands|1|Error|-v 1000000|-p ############# -o RES $q $s"
)
: >"$work/empty.fa"
sanitized=0
ldd "$dorv" 2>/dev/null | grep -q 'libasan\|libtsan' && sanitized=1
for entry in "${error_cases[@]}"; do
    IFS='|' read -r name status text limit arguments <<<"$entry"
    # A sanitizer reserves far more address space than any cap allows.
    [ "$sanitized" = 1 ] && [[ $limit == -v* ]] && continue
    dir=$work/err_$name; mkdir -p "$dir"; res=$dir/res.txt
    echo "earlier results" >"$res"
    read -r -a args <<<"${arguments//RES/$res}"
    (if [ -n "$limit" ]; then ulimit $limit; fi; exec "$dorv" "${args[@]}") >"$dir/stdout" 2>"$dir/stderr"
    got=$?
    [ "$got" -eq "$status" ] || fail "$name: status $got, expected $status"
    grep -qF -- "$text" "$dir/stderr" || fail "$name: no \"$text\" in: $(tail -3 "$dir/stderr")"
    errors=$(grep -E '^(\*\* ERROR|\* Error|\* Allocation Error)' "$dir/stderr" | grep -vc 'results not written')
    [ "$errors" -eq 1 ] || fail "$name: $errors error messages"
    [ "$(cat "$res")" = "earlier results" ] || fail "$name: earlier results file changed"
    [ "$(leftovers "$dir")" -eq 0 ] || fail "$name: temporary file left"
    grep -q "lambda = 512\|nan" "$dir/stderr" && fail "$name: not-a-number statistics printed"
done
# Once the temporary file exists, an error says that the results were not written.
for name in lambda_without_root empty_input file_size_limit memory_cap_both_strands; do
    [ -f "$work/err_$name/stderr" ] || continue
    grep -qF "* Error : results not written, \"$work/err_$name/res.txt\" left as it was" \
        "$work/err_$name/stderr" || fail "$name: no word on the results file"
done

# --- -o naming an input file, before or after it, by another name or through a link.
cp "$q" "$work/in.fa"; ln -s "$work/in.fa" "$work/in_link.fa"
for arguments in "-o $work/in.fa $work/in.fa" "$work/in.fa -o $work/./in.fa" \
                 "$s $work/in.fa -o $work/in_link.fa"; do
    read -r -a args <<<"$arguments"
    "$dorv" "${args[@]}" >/dev/null 2>"$work/same.err"
    [ $? -eq 1 ] || fail "-o on an input ($arguments): status"
    grep -q '^\* Error : the output file ".*" is the input file ".*": not overwritten$' \
        "$work/same.err" || fail "-o on an input ($arguments): message $(cat "$work/same.err")"
    cmp -s "$q" "$work/in.fa" || fail "-o on an input ($arguments): input changed"
done

# --- Complete runs with -o: the results equal those on standard output; the mode a
# plain fopen would give (a new file 0666 less the umask, an existing file keeps its
# own); a link keeps pointing at the results; a device is written in place.
dir=$work/ok; mkdir -p "$dir"
"$dorv" -d 3 -o "$dir/new.txt" "$q" "$s" 2>/dev/null || fail "complete run: status"
cmp -s "$dir/new.txt" "$work/reference.txt" || fail "complete run: results differ from stdout"
[ "$(stat -c %a "$dir/new.txt")" = 644 ] || fail "new results file mode $(stat -c %a "$dir/new.txt")"
echo old >"$dir/kept.txt"; chmod 600 "$dir/kept.txt"
"$dorv" -d 3 "$q" -o "$dir/kept.txt" "$s" 2>/dev/null || fail "replacing run: status"
cmp -s "$dir/kept.txt" "$work/reference.txt" || fail "replacing run: results differ"
[ "$(stat -c %a "$dir/kept.txt")" = 600 ] || fail "replaced file mode $(stat -c %a "$dir/kept.txt")"
echo old >"$dir/target.txt"; ln -s target.txt "$dir/link.txt"
"$dorv" -d 3 -o "$dir/link.txt" "$q" "$s" 2>/dev/null || fail "run through a link: status"
[ -L "$dir/link.txt" ] || fail "the link was replaced by a file"
cmp -s "$dir/target.txt" "$work/reference.txt" || fail "run through a link: target not written"
"$dorv" -d 3 -o /dev/null "$q" "$s" 2>/dev/null || fail "-o /dev/null: status"
[ "$(leftovers "$dir")" -eq 0 ] || fail "complete runs: temporary file left"
# Standard output under a file-size limit: an error, not death by SIGXFSZ.
(ulimit -f 8; exec "$dorv" -d 1 "$q" "$s") >"$dir/limited.txt" 2>"$dir/limited.err"
[ $? -eq 1 ] || fail "stdout under a file-size limit: status"
grep -q "unable to write the results: File too large" "$dir/limited.err" ||
    fail "stdout under a file-size limit: message"

# --- One error message, on a line of its own after the progress dots of -S 0.
"$dorv" -d 3 -o /dev/full "$q" "$s" >/dev/null 2>"$work/dots.err"
[ "$(grep -c 'Error' "$work/dots.err")" -eq 1 ] || fail "error printed more than once"
grep -B1 '^\* Error : unable to write the results' "$work/dots.err" | head -1 | grep -qx '\.\{80\}' ||
    fail "error not on a line of its own after the dots: $(tail -2 "$work/dots.err")"

# --- -S 0: a record shorter than the seed span is skipped, named, and the run goes
# on; -S naming it keeps the designed error.
"$dorv" -d 3 "$work/tiny.fa" "$work/sub.fa" >"$work/tiny.out" 2>"$work/tiny.err"
[ $? -eq 0 ] || fail "-S 0 with a short record: status"
grep -qx '\* Warning : "query record "tiny" (7 bases) is shorter than the seed span (12): skipped" ' \
    "$work/tiny.err" || fail "-S 0 with a short record: warning $(grep Warning "$work/tiny.err")"
grep -qP '^501\t2000\t1501\t3000\t' "$work/tiny.out" ||
    fail "-S 0: record after the short one not searched"
grep -qP '^1\t15[0-9][0-9]\t1\t' "$work/tiny.out" || fail "-S 0: record before the short one lost"
dots=$(grep -x '\.\+' "$work/tiny.err" | tr -cd . | wc -c)
[ "$dots" -eq 80 ] || fail "-S 0 with a short record: $dots progress dots, expected 80"
"$dorv" -d 3 -o "$work/tiny.res" "$work/tiny.fa" "$work/sub.fa" 2>/dev/null &&
    cmp -s "$work/tiny.res" "$work/tiny.out" || fail "-S 0 with a short record: -o results incomplete"
"$dorv" -d 3 -S 2 "$work/tiny.fa" "$work/sub.fa" >/dev/null 2>"$work/tiny2.err"
[ $? -eq 1 ] || fail "-S 2 naming the short record: status"
grep -q "selected query chunk \"$work/tiny.fa\" is too small to be indexed" "$work/tiny2.err" ||
    fail "-S 2 naming the short record: message"

# --- One file named twice is read once: a named pipe works, with the results of
# two copies of the file.
cp "$q" "$work/q_copy.fa"
"$dorv" -d 3 "$q" "$work/q_copy.fa" >"$work/twice_ref.txt" 2>/dev/null
"$dorv" -d 3 "$q" "$src/examples/../examples/query.fa" >"$work/twice.txt" 2>/dev/null ||
    fail "same file twice: status"
cmp -s "$work/twice.txt" "$work/twice_ref.txt" || fail "same file twice: results differ"
mkfifo "$work/pipe.fa"
(cat "$q" >"$work/pipe.fa" &)
timeout 30 "$dorv" -d 3 "$work/pipe.fa" "$work/pipe.fa" >"$work/pipe.txt" 2>/dev/null
[ $? -eq 0 ] || fail "one pipe named twice: status (124 is a hang)"
cmp -s "$work/pipe.txt" "$work/twice_ref.txt" || fail "one pipe named twice: results differ"

# --- -s 2 reorders the alignments of -s 0 and changes nothing else.
"$dorv" -d 3 -s 0 "$work/tiny.fa" "$work/sub.fa" 2>/dev/null | sort >"$work/s0.txt"
"$dorv" -d 3 -s 2 "$work/tiny.fa" "$work/sub.fa" 2>/dev/null | sort >"$work/s2.txt"
cmp -s "$work/s0.txt" "$work/s2.txt" || fail "-s 2 changed the alignments, not only their order"

# --- Stop signals during the search and during a large write: status 128 + signal,
# the message, no results file that looks complete, an earlier one untouched.
/usr/bin/python3 - "$dorv" "$work" <<'PY' || failures=$((failures + 1))
import glob, os, signal, subprocess, sys, time
dorv, work = sys.argv[1], sys.argv[2]
search = ["-d", "3", "-p", "######", work + "/slow_q.fa", work + "/slow_s.fa"]
write = ["-d", "1", "-r", "0", work + "/repeats.fa"]
cases = [  # name, signal, phase, arguments, earlier file
    ("int_search", signal.SIGINT, "search", search, False),
    ("term_search", signal.SIGTERM, "search", search, True),
    ("hup_search", signal.SIGHUP, "search", search, False),
    ("int_write", signal.SIGINT, "write", write, False),
    ("term_write", signal.SIGTERM, "write", write, True),
]
bad = 0
for name, number, phase, arguments, earlier in cases:
    folder = os.path.join(work, "sig_" + name)
    os.makedirs(folder)
    target = os.path.join(folder, "res.txt")
    if earlier:
        open(target, "w").write("earlier results\n")
    err_path = os.path.join(folder, "stderr")
    with open(err_path, "w") as err:
        run = subprocess.Popen([dorv, "-o", target] + arguments, stdout=subprocess.DEVNULL,
                               stderr=err)
        sent = False
        deadline = time.time() + 60
        while run.poll() is None and time.time() < deadline:
            # The largest results file in the folder (temporary or not), beyond
            # the 16 bytes of an earlier one, shows that the write has begun.
            files = glob.glob(os.path.join(folder, ".res.txt.dorv-*")) + [target]
            size = max([os.path.getsize(f) for f in files if os.path.exists(f)] + [0])
            dots = open(err_path).read().count(".")
            if (phase == "search" and size <= 16 and dots >= 5) or (phase == "write" and size > 100):
                run.send_signal(number)
                sent = True
                break
            time.sleep(0.001)
        status = run.wait(timeout=60)
    text = open(err_path).read()
    problems = []
    if not sent:
        problems.append("the run ended before the signal could be sent")
    if status != 128 + number:
        problems.append("status %d, expected %d" % (status, 128 + number))
    wanted = "* Error : stopped by %s, results not written, \"%s\" left as it was\n" % (
        signal.Signals(number).name, target)
    if wanted not in text:
        problems.append("message missing: %r" % text[-200:])
    if earlier:
        if open(target).read() != "earlier results\n":
            problems.append("earlier results file changed")
    elif os.path.exists(target):
        problems.append("a results file was left")
    if glob.glob(os.path.join(folder, ".*.dorv-*")):
        problems.append("temporary file left")
    for problem in problems:
        print("FAIL: signal %s: %s" % (name, problem))
    bad += len(problems) > 0
sys.exit(1 if bad else 0)
PY

[ "$failures" -eq 0 ] && echo "fail_safe: all passed"
exit $((failures > 0))
