#!/usr/bin/env bash
# An arm64 build with -mbranch-protection=standard has branch protection:
# each of the program's objects carries the GNU property note of BTI and PAC,
# and the program's main begins with a landing pad that signs its return
# address. The linked program keeps the note only where the C runtime's start
# files carry it too (Debian 13's do, Debian 12's do not), so the objects are
# where it is checked.
# Usage: branch_protection_test.sh READELF OBJDUMP PROGRAM OBJECT...
set -euo pipefail
readelf=$1 objdump=$2 program=$3
shift 3
# Each output is read whole: a reader that stops early would break the pipe.
for object in "$@"; do
  notes=$("$readelf" -n "$object")
  grep -q 'AArch64 feature: BTI, PAC' <<<"$notes" || { echo "$object carries no branch protection note: $notes"; exit 1; }
done
main=$("$objdump" -d --disassemble=main "$program")
first=$(awk '/<main>:/ { getline; print; exit }' <<<"$main")
grep -qE '\s(paciasp|bti)\b' <<<"$first" || { echo "main does not begin with paciasp or bti: $first"; exit 1; }
