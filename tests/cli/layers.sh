#!/usr/bin/env bash
# The layer check passes on the sources and fails on a copy with an include
# from a lower layer to a higher one, and on a file outside every layer.
#   tests/cli/layers.sh <dorv binary (unused)> <source dir>
set -euo pipefail
source_dir=$2
check=$source_dir/tools/check_layers.sh
bash "$check" "$source_dir" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/src" "$work/src"
echo '#include "driver/run_driver.h"' >>"$work/src/base/memory.cpp"
if bash "$check" "$work" 2>"$work/upward.err"; then
    echo "layers: an upward include passed the check" >&2
    exit 1
fi
grep -q 'base/memory.cpp:.*includes "driver/run_driver.h" of the higher layer driver' "$work/upward.err"

rm -rf "$work/src"
cp -r "$source_dir/src" "$work/src"
mkdir "$work/src/extra"
echo '#pragma once' >"$work/src/extra/loose.h"
if bash "$check" "$work" 2>"$work/loose.err"; then
    echo "layers: a file outside every layer passed the check" >&2
    exit 1
fi
grep -q 'extra/loose.h: not in a layer folder' "$work/loose.err"
echo "layers: ok"
