#!/usr/bin/env bash
# A program has the hardening that its build asked for on its architecture.
# hardening-check looks for what it can: fortified calls only where the
# build optimises with g++, as the C library checks calls only then and
# clang++ cannot give glibc's checked printf. A function that
# -fstack-protector-strong guards, and -fstack-protector would not, has a
# stack canary. Where the architecture has control-flow protection, main
# begins with endbr64 (endbr32 on 32-bit x86).
# Usage: hardening_test.sh NM OBJDUMP PROCESSOR FORTIFIED STACK_PROTECTED PROGRAM [SYMBOLS GUARDED OBJECT...]
# PROCESSOR is the target's, as CMake names it; FORTIFIED and
# STACK_PROTECTED are "yes" or "no", as the build asked; PROGRAM is the
# program checked. An installed copy, stripped and without
# its objects, gets hardening-check alone. A build's gets the rest too:
# SYMBOLS is the same program unstripped, for the address of main; GUARDED
# the function whose canary tells the two stack protectors apart; the
# OBJECTs those of tests/artifacts/hardening_probe.cpp, built with the
# program's flags, where its calls are named by their relocations (objdump
# misnames calls through arm64's PLT with BTI in a linked program).
set -euo pipefail
# shellcheck source=../support/cannot_run_here.sh
. "$(dirname "$0")/../support/cannot_run_here.sh"
nm=$1 objdump=$2 processor=$3 fortified=$4 stack_protected=$5 program=$6
shift 6
fail() { echo "$*" >&2; exit 1; }
needs hardening-check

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
# Read whole: a grep that stops at its first match would break the pipe.
if [ "${branch_protection:-no}" != yes ]; then
  [[ $(hardening-check --help 2>&1) != *--nobranchprotection* ]] || options+=(--nobranchprotection)
fi
[ "$fortified" = yes ] || options+=(--nofortify)
[ "$stack_protected" = yes ] || options+=(--nostackprotector)
checked=$(hardening-check "${options[@]}" "$program") || fail "hardening-check ${options[*]}: $checked"
(($# > 0)) || exit 0
symbols=$1 guarded=$2
shift 2

# The code of function $1 in the OBJECTs, read by its section and address
# range in the object that defines it, with the calls named by their
# relocations.
object_code() {
  local object start section size
  for object in "${objects[@]}"; do
    start=
    read -r start section size < <("$objdump" -t "$object" |
      awk -v name="$1" '$NF == name && $3 == "F" { print $1, $4, $5; exit }') || true
    [ -n "${start:-}" ] || continue
    if [ "$section" = .opd ]; then
      # ELFv1 (ppc64): the symbol is the function's descriptor; objdump
      # labels its code, in .text, with a dot before the name.
      "$objdump" -dr -j .text "$object" |
        awk -v label="<.$1>:" '$2 == label { inside = 1 } inside && /^$/ { exit } inside { print }'
    else
      "$objdump" -dr -j "$section" --start-address="0x$start" --stop-address=$((0x$start + 0x$size)) "$object"
    fi
    return 0
  done
  fail "no object defines $1"
}
objects=("$@")

# The canary: a call to __stack_chk_fail from the guarded function's own code.
if [ "$stack_protected" = yes ]; then
  code=$(object_code "$guarded")
  grep -q '__stack_chk_fail' <<<"$code" ||
    fail "$guarded has no stack canary: it never calls __stack_chk_fail:" $'\n'"$code"
fi

# Stack clash protection, where hardening-check cannot tell (the program has
# no frame large enough to need it): on x86, the probe beside the guarded
# function, whose frame spans many pages, writes to each page as it takes
# it: g++ with "or $0x0,(%rsp)" (g++ 16 with "orb"), clang++ with
# "mov $0x0,(%rsp)" (which LLVM's objdump prints "movq $0, (%rsp)"), each
# of any width, and at the stack pointer or an offset from it.
if [ -n "${landing_pad:-}" ]; then
  code=$(object_code stack_clash_probe)
  grep -qE '(or|mov)[bwlq]?[[:space:]]+\$(0x)?0,[[:space:]]*(-?0x[0-9a-f]+)?\(%[er]sp\)' <<<"$code" ||
    fail "stack_clash_probe has no stack clash protection: it never touches the pages of its frame:" $'\n'"$code"
fi

# The code of function $1 (a symbol of SYMBOLS) in PROGRAM, as objdump shows it.
code_of() {
  local start size
  read -r start size < <("$nm" -S --defined-only "$symbols" | awk -v name="$1" '$4 == name { print $1, $2; exit }')
  [ -n "${start:-}" ] || fail "no $1 in $symbols"
  "$objdump" -d --start-address="0x$start" --stop-address=$((0x$start + 0x$size)) "$program"
}

if [ -n "${landing_pad:-}" ]; then
  main=$(code_of main)
  first=$(grep -m 1 -E '^ +[0-9a-f]+:' <<<"$main")
  grep -qw "$landing_pad" <<<"$first" || fail "main does not begin with $landing_pad: $first"
fi
