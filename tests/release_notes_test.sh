#!/usr/bin/env bash
# The project's version is the one that its release notes and changelogs
# name newest: NEWS, the package's changelog, and the upstream part of the
# example Debian packaging's.
# Usage: release_notes_test.sh SOURCE_DIR VERSION
set -euo pipefail
source=$1 version=$2
failed=0
newest() { [ "$2" = "$version" ] || { echo "$1 names $2 newest, not the project's $version" >&2; failed=1; }; }

# "calibration VERSION, DATE" heads each release of NEWS.
newest NEWS "$(sed -n 's/^calibration \([0-9][^,]*\), .*/\1/p' "$source/NEWS" | head -n 1)"
# "calibration (VERSION) DISTRIBUTION; urgency=..." heads each entry of a Debian changelog.
newest packaging/changelog "$(sed -n '1s/^calibration (\([^)]*\)).*/\1/p' "$source/packaging/changelog")"
newest packaging/debian/changelog "$(sed -n '1s/^calibration (\([^)-]*\)-[^)]*).*/\1/p' "$source/packaging/debian/changelog")"
exit "$failed"
