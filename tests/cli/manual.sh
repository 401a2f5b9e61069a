#!/usr/bin/env bash
# The option tables of README.md are the ones tools/manual.py writes, and they and the
# manual page list the same options as -h: every single-letter option of the usage text
# and every long option. Each designed long form they give is one that dorv takes.
#   bash tests/cli/manual.sh <dorv> <source-dir>
set -u
dorv=$1; src=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

python3 "$src/tools/manual.py" check "$src/README.md" || fail "README tables out of date"
python3 "$src/tools/manual.py" man "$work/dorv.1" || fail "manual page not written"
MANWIDTH=80 man --warnings -l "$work/dorv.1" >"$work/page.txt" 2>"$work/page.err"
[ -s "$work/page.err" ] && { fail "man -l warns"; head -5 "$work/page.err"; }

# -h: the option lines of the usage text, then those of the long-option block.
"$dorv" -h 2>"$work/usage.txt"
awk '/^\*  long options/ { exit } { print }' "$work/usage.txt" |
    grep -oE '^      -[A-Za-z]( |$)' | tr -d ' ' | sort >"$work/help.short"
sed -n '/^\*  long options/,$p' "$work/usage.txt" | grep -oE '^      --[a-z-]+' | tr -d ' ' |
    sort >"$work/help.long"
[ "$(wc -l <"$work/help.short")" -ge 25 ] || fail "-h: too few options read ($(wc -l <"$work/help.short"))"
[ -s "$work/help.long" ] || fail "-h: no long options read"

# The README: the first cell of each row of the two tables.
sed -n '/^<!-- designed options/,/^<!-- end of designed options/p' "$src/README.md" |
    grep -oE '^\| `-[^`]*`' | tr -d '|` ' | sort >"$work/readme.short"
sed -n '/^<!-- long options/,/^<!-- end of long options/p' "$src/README.md" |
    grep -oE '^\| `--[^`]*`' | tr -d '|` ' | sort >"$work/readme.long"

# The manual page as man shows it: the entries of its two option sections.
sed -n '/^OPTIONS/,/^LONG OPTIONS/p' "$work/page.txt" | grep -oE '^       -[A-Za-z],' | tr -d ' ,' |
    sort >"$work/man.short"
sed -n '/^LONG OPTIONS/,/^EXIT STATUS/p' "$work/page.txt" | grep -oE '^       --[a-z-]+( |$)' |
    tr -d ' ' | sort >"$work/man.long"

for where in readme man; do
    for kind in short long; do
        if ! diff "$work/help.$kind" "$work/$where.$kind" >"$work/diff"; then
            fail "$where and -h list other $kind options ('<' -h only, '>' $where only):"
            cat "$work/diff"
        fi
    done
done

# The long forms of the designed options, as the manual page pairs them ("-d, --display").
sed -n '/^OPTIONS/,/^LONG OPTIONS/p' "$work/page.txt" |
    grep -oE '^       -[A-Za-z], --[A-Za-z]+' | sed 's/^ *//; s/,//' >"$work/pairs"
[ "$(wc -l <"$work/pairs")" -eq "$(wc -l <"$work/help.short")" ] ||
    fail "manual page: not every option has its long form"
while read -r short long; do
    # Both forms, given alone, end the same way (usage text, version, or a missing value).
    "$dorv" "$short" >/dev/null 2>"$work/short.err"; short_status=$?
    "$dorv" "$long" >/dev/null 2>"$work/long.err"; long_status=$?
    sed "s/\"$long\"/\"$short\"/" "$work/long.err" >"$work/long.named"
    [ $short_status -eq $long_status ] && cmp -s "$work/short.err" "$work/long.named" ||
        fail "$long does not do what $short does"
done <"$work/pairs"

[ $failures -eq 0 ] || exit 1
echo "manual: $(wc -l <"$work/help.short") options and $(wc -l <"$work/help.long") long options listed alike"
