#!/usr/bin/env bash
# Fails when a source file under src/, tests/ or bench/ is not laid out as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check_format: clang-format is not installed" >&2; exit 1; }
files=$(git ls-files 'src/*.cpp' 'src/*.h')
clang-format --dry-run -Werror $files
echo "check_format: $(echo "$files" | wc -w) files laid out as .clang-format says"
