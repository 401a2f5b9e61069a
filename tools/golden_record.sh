#!/usr/bin/env bash
# Records the current output of a golden case (run from the source folder):
#   tools/golden_record.sh build/dorv tests/golden/<case>
# Review the recorded files by hand before committing them.
set -u
dorv=$1; case_dir=$2
mapfile -t arguments < "$case_dir/args"
"$dorv" "${arguments[@]}" >"$case_dir/stdout" 2>"$case_dir/stderr"
echo $? >"$case_dir/status"
