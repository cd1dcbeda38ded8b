#!/usr/bin/env bash
# A program for a 32-bit target calls the C library's 64-bit clock and file
# functions. The 32-bit time() fails after 19 January 2038, and every run
# from then on would seed alike; the 32-bit stat family fails for a file
# whose inode number needs 64 bits. _TIME_BITS=64 and _FILE_OFFSET_BITS=64
# give the 64-bit ones their names (__time64, __fstat64_time64, open64).
# Usage: time64_test.sh READELF PROGRAM
set -euo pipefail
readelf=$1 program=$2
narrow='time stat fstat lstat fstatat stat64 fstat64 lstat64 fstatat64 __xstat __fxstat __lxstat __fxstatat
  __xstat64 __fxstat64 __lxstat64 __fxstatat64 open openat creat ftruncate lseek'
called=$("$readelf" --dyn-syms -W "$program" | awk -v narrow="$narrow" '
  BEGIN { split(narrow, names, /[ \n]+/); for (i in names) if (names[i] != "") is_narrow[names[i]] = 1 }
  $7 == "UND" { name = $8; sub(/@.*/, "", name); if (name in is_narrow) print $8 }')
[ -z "$called" ] || { printf '%s calls 32-bit clock or file functions:\n%s\n' "$program" "$called"; exit 1; }
