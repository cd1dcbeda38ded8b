#!/usr/bin/env bash
# The manual page is clean for mandoc's linter, refers only to pages that
# exist, renders with man, and names the project and its version in its
# footer. For an installed copy, the page is the one that man finds for
# calibration(1), which must be the build's.
# Usage: manual_page_test.sh PAGE "NAME VERSION" | manual_page_test.sh installed "NAME VERSION" BUILD_PAGE
set -euo pipefail
# shellcheck source=../support/cannot_run_here.sh
. "$(dirname "$0")/../support/cannot_run_here.sh"
page=$1 release=$2
needs mandoc man
man -w 3 rand >/dev/null 2>&1 ||
  cannot_run_here "it needs the C library's manual pages (manpages-dev), which this machine lacks"
fail() { echo "$*"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
# What follows reads the page as text: an installed page is read uncompressed.
if [ "$page" = installed ]; then
  installed=$(man -w 1 calibration 2>/dev/null) || fail "man finds no calibration(1): the page is not installed"
  page=$scratch/calibration.1
  case $installed in
    *.gz) gzip -dc "$installed" >"$page" ;;
    *) cp "$installed" "$page" ;;
  esac
  cmp -s "$page" "$3" || fail "the page man finds, $installed, is not the build's page $3"
fi

lint=$(mandoc -T lint -W warning "$page" 2>&1) || fail "$lint"
[ -z "$lint" ] || fail "mandoc -T lint: $lint"

# The C library's pages come with manpages-dev. Every page the text cites is
# listed under SEE ALSO.
# A reference is "Xr NAME SECTION" anywhere on a macro line: at its start, or
# after another macro, as in ".It Xr sleep 3" or ".Pq Xr time 2".
references() {
  grep '^\.' | grep -oE '(^\.|[[:space:]])Xr[[:space:]]+[^[:space:]]+[[:space:]]+[0-9][a-z]*' | awk '{ print $(NF - 1), $NF }'
}
while read -r name section; do
  man -w "$section" "$name" >/dev/null 2>&1 || fail "the page refers to $name($section), which does not exist"
done < <(references <"$page")
see_also=$(sed -n '/^\.Sh SEE ALSO/,/^\.Sh /p' "$page" | references | sort -u)
cited=$(sed '/^\.Sh SEE ALSO/,/^\.Sh /d' "$page" | references | sort -u)
missing=$(comm -23 <(echo "$cited") <(echo "$see_also"))
[ -z "$missing" ] || fail "SEE ALSO lacks what the text cites: $(tr '\n' ' ' <<<"$missing")"

rendered=$scratch/rendered
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$rendered") || fail "$warnings"
[ -z "$warnings" ] || fail "man -l: $warnings"
for heading in NAME SYNOPSIS DESCRIPTION FILES 'EXIT STATUS' EXAMPLES NOTES; do
  grep -qx "$heading" "$rendered" || fail "man -l rendered no $heading section"
done
footer=$(grep -v '^$' "$rendered" | tail -n 1)
case "$footer" in
  "$release "*) ;;
  *) fail "the footer names no \"$release\": $footer" ;;
esac
if grep -q BSD "$rendered"; then
  fail "the page still says BSD: $(grep BSD "$rendered")"
fi
