#!/usr/bin/env bash
# The README's quick start on real data, end to end: two Helicobacter pylori genomes
# (strains G27 and SJM180, about 1.65 Mb each) from Debian's ragout-examples package,
# compared with dorv at -E 1e-10 and, when they are installed, with blastn (-task blastn)
# and lastz on the same pair, one after the other in each round.
#
#   bench/real_data.sh [DORV] [ROUNDS]     (defaults: build/dorv, 3 rounds)
#
# Installs ragout-examples (genomes only, 18 MB) when it is missing and the caller is root.
# Prints each round's wall and CPU (user + system) times, the ratios against the peers
# of the same round, and a summary of dorv's hits. Run by hand; no test runs it.
set -euo pipefail
dorv=${1:-build/dorv}
rounds=${2:-3}
evalue=1e-10
data=/usr/share/doc/ragout/examples/H.Pylori/references

[ -x "$dorv" ] || { echo "no dorv binary at $dorv (make run builds one in build/)" >&2; exit 1; }
if [ ! -e "$data/G27.fasta.gz" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "the genomes are missing: apt-get install ragout-examples" >&2
        exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ragout-examples >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# dorv reads the .gz files as they are; the peers want plain FASTA.
zcat "$data/G27.fasta.gz" >"$work/G27.fa"
zcat "$data/SJM180.fasta.gz" >"$work/SJM180.fa"

have_blastn=0
have_lastz=0
command -v blastn >/dev/null && have_blastn=1
command -v lastz >/dev/null && have_lastz=1
[ $have_blastn = 1 ] || echo "(blastn not installed: apt-get install ncbi-blast+ to compare)"
[ $have_lastz = 1 ] || echo "(lastz not installed: apt-get install lastz to compare)"

# Runs a command with its output in $work/$1.out; prints "wall cpu".
timed() {
    local name=$1
    shift
    local TIMEFORMAT='%R %U %S'
    { time "$@" >"$work/$name.out" 2>"$work/$name.err"; } 2>"$work/$name.time"
    awk '{printf "%.2f %.2f\n", $1, $2 + $3}' "$work/$name.time"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

printf '%-6s %-22s %-22s %-22s\n' round "dorv wall/cpu (s)" "blastn wall/cpu (s)" "lastz wall/cpu (s)"
for r in $(seq 1 "$rounds"); do
    read -r dw dc < <(timed dorv "$dorv" -E $evalue -d 3 "$data/G27.fasta.gz" "$data/SJM180.fasta.gz")
    bw=- bc=- lw=- lc=-
    if [ $have_blastn = 1 ]; then
        read -r bw bc < <(timed blastn blastn -task blastn -evalue $evalue -outfmt 6 \
            -query "$work/G27.fa" -subject "$work/SJM180.fa")
    fi
    if [ $have_lastz = 1 ]; then
        read -r lw lc < <(timed lastz lastz "$work/G27.fa" "$work/SJM180.fa" --format=general)
    fi
    line=$(printf '%-6s %-22s %-22s %-22s' "$r" "$dw / $dc" "$bw / $bc" "$lw / $lc")
    [ $have_blastn = 1 ] && line+="  dorv/blastn wall $(ratio "$dw" "$bw") cpu $(ratio "$dc" "$bc")"
    [ $have_lastz = 1 ] && line+="  dorv/lastz wall $(ratio "$dw" "$lw") cpu $(ratio "$dc" "$lc")"
    echo "$line"
done

# Bases of G27 that at least one hit covers (query ranges of columns 1-2 of -d 3,
# or 7-8 of blastn's tabular output), merged.
covered() {
    sort -k1,1n -k2,2n | awk '{ s = $1; e = $2; if (s > e) { t = s; s = e; e = t }
        if (s > ce) { tot += ce - cs; cs = s - 1; ce = e } else if (e > ce) ce = e }
        END { tot += ce - cs; print tot }'
}
tail -n +2 "$work/dorv.out" >"$work/dorv.tsv"
echo
echo "dorv: $(wc -l <"$work/dorv.tsv") alignments" \
    "($(awk -F'\t' '$7 == "f"' "$work/dorv.tsv" | wc -l) f, $(awk -F'\t' '$7 == "r"' "$work/dorv.tsv" | wc -l) r)," \
    "$(awk -F'\t' '$5 >= 10000' "$work/dorv.tsv" | wc -l) of 10 kb or more," \
    "covering $(cut -f1,2 "$work/dorv.tsv" | covered) of G27's 1652982 bases"
echo "longest reverse-strand alignment (an inversion):"
awk -F'\t' '$7 == "r"' "$work/dorv.tsv" | sort -t$'\t' -k5,5nr | head -1
if [ $have_blastn = 1 ]; then
    echo "blastn: $(wc -l <"$work/blastn.out") alignments, covering" \
        "$(cut -f7,8 "$work/blastn.out" | covered) bases"
fi
