#!/usr/bin/env bash
# `cmake --install` into an empty prefix installs the program and its manual
# page and nothing else.
# Usage: install_test.sh CMAKE BUILD_DIR MANUAL_PAGE
set -euo pipefail
cmake=$1 build=$2 page=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
prefix=$scratch/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

installed=$(cd "$prefix" && find . -type f -o -type l | sort)
expected=$'./bin/calibration\n./share/man/man1/calibration.1.gz'
if [ "$installed" != "$expected" ]; then
  printf 'installed:\n%s\nexpected:\n%s\n' "$installed" "$expected"
  exit 1
fi
[ -x "$prefix/bin/calibration" ] || { echo "bin/calibration is not executable"; exit 1; }
gzip -dc "$prefix/share/man/man1/calibration.1.gz" | cmp - "$page"
