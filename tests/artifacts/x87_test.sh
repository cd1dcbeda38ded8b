#!/usr/bin/env bash
# A build for 32-bit x86 computes its samples on the x87. Debian's i386
# baseline, the i686, has no SSE2: a program built to multiply with SSE2
# (-msse2 -mfpmath=sse) would pass every other test here, and die with
# SIGILL on such a processor.
# Usage: x87_test.sh OBJDUMP PROGRAM
set -euo pipefail
objdump=$1 program=$2
code=$("$objdump" -d "$program")
# Any x87 multiplication: fmul, fmulp, fmuls, fmull, or fimul of an integer in memory.
grep -qE '\sfi?mul[lps]?\s' <<<"$code" || { echo "$program does not multiply on the x87"; exit 1; }
sse2=$(grep -E '\s(mulsd|subsd|cvtsi2sdl?)\s' <<<"$code" || true)
[ -z "$sse2" ] || { printf '%s computes with SSE2:\n%s\n' "$program" "$sse2"; exit 1; }
