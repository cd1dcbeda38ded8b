#!/usr/bin/env bash
# The manual page is clean for mandoc's linter and renders with man.
# Usage: manual_page_test.sh PAGE
set -euo pipefail
page=$1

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
