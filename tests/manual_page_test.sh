#!/usr/bin/env bash
# The manual page is clean for mandoc's linter, renders with man, and names
# the project and its version in its footer.
# Usage: manual_page_test.sh PAGE "NAME VERSION"
set -euo pipefail
page=$1 release=$2

lint=$(mandoc -T lint -W warning "$page" 2>&1) || { echo "$lint"; exit 1; }
if [ -n "$lint" ]; then
  echo "mandoc -T lint: $lint"
  exit 1
fi

rendered=$(mktemp)
trap 'rm -f "$rendered"' EXIT
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$rendered") || { echo "$warnings"; exit 1; }
if [ -n "$warnings" ]; then
  echo "man -l: $warnings"
  exit 1
fi
for heading in NAME SYNOPSIS DESCRIPTION FILES 'EXIT STATUS' EXAMPLES NOTES; do
  grep -qx "$heading" "$rendered" || { echo "man -l rendered no $heading section"; exit 1; }
done
footer=$(grep -v '^$' "$rendered" | tail -n 1)
case "$footer" in
  "$release "*) ;;
  *) echo "the footer names no \"$release\": $footer"; exit 1 ;;
esac
if grep -q BSD "$rendered"; then
  echo "the page still says BSD: $(grep BSD "$rendered")"
  exit 1
fi
