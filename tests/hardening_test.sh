#!/usr/bin/env bash
# A program has the hardening that its build must have on its architecture:
# what hardening-check looks for, a stack canary in the function that takes
# every sample (-fstack-protector-strong gives it one, -fstack-protector
# would not), and control-flow protection where the architecture has it:
# main begins with endbr64 (endbr32 on 32-bit x86) under -fcf-protection.
# Usage: hardening_test.sh NM OBJDUMP PROGRAM SYMBOLS PROCESSOR HARDENING OBJECT...
# where PROGRAM is the program checked, SYMBOLS the same program unstripped
# (the build tree's), for the addresses of its functions; PROCESSOR is the
# target's, as CMake names it; HARDENING is "full", "unfortified" when the
# compiler cannot fortify its calls (clang++ lacks the builtin that glibc's
# checked printf needs), or "none" for a build that is not hardened; and the
# OBJECTs are the program's, whose calls are named by their relocations
# (objdump misnames the calls through arm64's PLT with BTI in the program).
set -euo pipefail
nm=$1 objdump=$2 program=$3 symbols=$4 processor=$5 hardening=$6
shift 6
fail() { echo "$*" >&2; exit 1; }

case $processor in
  x86_64 | amd64 | AMD64) landing_pad=endbr64 ;;
  i[3-6]86) landing_pad=endbr32 ;;
  aarch64 | arm64 | ARM64) branch_protection=yes ;;
esac

# The C runtime's start files carry no x86 control-flow marks, so
# hardening-check reports "Control flow integrity: no" on amd64 for every
# program, Debian's own /usr/bin/ls among them; the program's own code is
# checked for them below instead.
options=(--nocfprotection)
# Branch protection is arm64's. Debian 13's hardening-check asks for it on
# every architecture; Debian 12's has neither the check nor the option.
if [ "${branch_protection:-no}" != yes ] || [ "$hardening" = none ]; then
  [[ $(hardening-check --help 2>&1) != *--nobranchprotection* ]] || options+=(--nobranchprotection)
fi
case $hardening in
  full) ;;
  unfortified) options+=(--nofortify) ;;
  none) options+=(--nofortify --nostackprotector) ;;
  *) fail "unknown hardening: $hardening" ;;
esac
checked=$(hardening-check "${options[@]}" "$program") || fail "hardening-check ${options[*]}: $checked"
[ "$hardening" != none ] || exit 0

# The code of function $1 (a symbol of SYMBOLS) in PROGRAM, as objdump shows it.
code_of() {
  local start size
  read -r start size < <("$nm" -S --defined-only "$symbols" | awk -v name="$1" '$4 == name { print $1, $2; exit }')
  [ -n "${start:-}" ] || fail "no $1 in $symbols"
  "$objdump" -d --start-address="0x$start" --stop-address=$((0x$start + 0x$size)) "$program"
}

# Read whole: a grep that stops at its first match would break the pipe.
append=_ZN16calibration_file6appendEdi
# LLVM's objdump, which a clang++ build uses, names the option otherwise.
disassemble=--disassemble
[[ $("$objdump" --version) != *LLVM* ]] || disassemble=--disassemble-symbols
for object in "$@"; do
  defined=$("$nm" --defined-only "$object")
  if grep -qw "$append" <<<"$defined"; then
    code=$("$objdump" -dr "$disassemble=$append" "$object")
    grep -q __stack_chk_fail <<<"$code" ||
      fail "calibration_file::append has no stack canary: it never calls __stack_chk_fail"
    canary_checked=yes
  fi
done
[ "${canary_checked:-}" = yes ] || fail "no object defines calibration_file::append"
if [ -n "${landing_pad:-}" ]; then
  main=$(code_of main)
  first=$(grep -m 1 -E '^ +[0-9a-f]+:' <<<"$main")
  grep -qw "$landing_pad" <<<"$first" || fail "main does not begin with $landing_pad: $first"
fi
