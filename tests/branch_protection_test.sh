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
for object in "$@"; do
  "$readelf" -n "$object" | grep -q 'AArch64 feature: BTI, PAC' ||
    { echo "$object carries no branch protection note: $("$readelf" -n "$object")"; exit 1; }
done
first=$("$objdump" -d --disassemble=main "$program" | awk '/<main>:/ { getline; print; exit }')
grep -qE '\s(paciasp|bti)\b' <<<"$first" || { echo "main does not begin with paciasp or bti: $first"; exit 1; }
