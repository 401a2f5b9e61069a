#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the machine does not have yet.
#   tools/install_deps.sh run        what building and running dorv needs
#   tools/install_deps.sh install    that, and what `make install` needs to write the manual page
#   tools/install_deps.sh            all that, and what the tests need
# Does nothing when everything is there.
set -euo pipefail
mode=${1:-test}

# Building and running.
run_packages=(
    cmake
    g++
    make
    zlib1g-dev
)
# make install: the manual page is written by tools/manual.py.
install_packages=(
    python3
)
# The tests: GoogleTest, the benchmarks' library, the format checks, the consumers
# that the command-line tests feed dorv's output to, and the browser, image reader and
# XML checker of the dot-plot test, and the manual-page reader and formatter of the
# install test.
test_packages=(
    libgtest-dev
    libbenchmark-dev
    clang-format
    python3
    python3-biopython
    bedtools
    chromium-headless-shell
    python3-pil
    libxml2-utils
    samtools
    tabix
    last-align
    python3-pandas
    python3-pysam
    snakemake
    man-db
    groff-base
)

wanted=("${run_packages[@]}")
[ "$mode" = run ] || wanted+=("${install_packages[@]}")
[ "$mode" = run ] || [ "$mode" = install ] || wanted+=("${test_packages[@]}")
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for pkg in "${wanted[@]}"; do
    have_pkg "$pkg" || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
echo "installing: ${need[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages and not root: install ${need[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq "${need[@]}" >/dev/null
