# The checks that the gates make, sourced by .ci/run, .ci/debian_package and
# .ci/controls/run, which feeds each of them a known-bad input that it must
# fail: what the gates run is what the controls prove can fail.
# Needs $scratch, a directory of the caller's.

# Each gate's name, wall time and CPU time (user + system, of every process
# it started), for the table at the end.
gate_rows=()
# The CPU seconds of this shell's children so far, from `times`, which must
# run in this shell itself, not in a command substitution's.
children_cpu() {
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.1f\n", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' \
    "$scratch/times"
}
print_times() {
  printf '\n%-100s %9s %9s\n' "gate" "wall (s)" "CPU (s)"
  printf '%s\n' "${gate_rows[@]}"
}
# Runs gate "$1", the command that follows; on failure names it and stops.
gate() {
  local name=$1 started cpu_before status=0
  shift
  printf '\n=== %s\n' "$name"
  started=$(date +%s.%N)
  times >"$scratch/times"
  cpu_before=$(children_cpu)
  # In a job of its own, so that it stops at its first failing command: a
  # function called where its failure is tested would not.
  "$@" &
  wait "$!" || status=$?
  times >"$scratch/times"
  gate_rows+=("$(awk -v name="$name" -v wall="$(date +%s.%N)" -v started="$started" -v cpu="$(children_cpu)" \
    -v before="$cpu_before" 'BEGIN { printf "%-100s %9.1f %9.1f", substr(name, 1, 100), wall - started, cpu - before }')")
  if ((status != 0)); then
    print_times
    printf '\n=== FAILED: %s (exit %d)\n' "$name" "$status"
    exit 1
  fi
}

# Runs the command given with TMPDIR a directory of its own, which must be
# empty afterwards: a test run leaves nothing behind.
leaves_nothing_in_tmpdir() {
  local tmp left status
  tmp=$(mktemp -d "$scratch/tmp.XXXXXX")
  # Tested here, not left to errexit, which a caller that tests this
  # function's status turns off.
  TMPDIR=$tmp "$@" || { status=$?; echo "the test run failed (exit $status)" >&2; return "$status"; }
  left=$(find "$tmp" -mindepth 1 -maxdepth 1)
  [ -z "$left" ] || { printf 'left in TMPDIR:\n%s\n' "$left" >&2; return 1; }
  rmdir "$tmp"
}

# Builds preset $1 and then its warning probe, which must stop at the
# warning it was written to raise.
warnings_are_errors() {
  local log=$scratch/probe-$1.log
  if cmake --build --preset "$1" --target warning_probe >"$log" 2>&1; then
    cat "$log"
    echo "preset $1: a warning did not stop the build" >&2
    return 1
  fi
  stopped_by_the_shadow_warning "$log"
  echo "preset $1: a warning stops the build"
}

# Whether the build whose log is $1 stopped at the warning probe's one
# warning, -Wshadow, as an error: g++ says [-Werror=shadow], clang++
# [-Werror,-Wshadow].
stopped_by_the_shadow_warning() {
  grep -qE '\[-Werror(=|,-W)shadow\]' "$1" ||
    { cat "$1"; echo "the probe did not stop at its -Wshadow warning" >&2; return 1; }
}

# Whether packages $1 and $2, two files, are the same, byte for byte.
same_packages() {
  [ "$(realpath "$1")" != "$(realpath "$2")" ] || { echo "$1 and $2 are one package, not two" >&2; return 1; }
  cmp "$1" "$2" || { echo "the packages differ" >&2; return 1; }
  echo "identical: $(basename "$1")"
}

# Runs the command given in a translated locale, French (fr_FR.UTF-8), made
# here from Debian's locales package as reproducible-builds varies the
# locale: the tests must pass in any, though the tools they read speak French.
in_a_translated_locale() {
  local locales=$scratch/locales
  [ -e "$locales/fr_FR.UTF-8" ] || { mkdir -p "$locales" && localedef -i fr_FR -f UTF-8 "$locales/fr_FR.UTF-8"; }
  LOCPATH=$locales LC_ALL=fr_FR.UTF-8 "$@"
}

# Whether every compile line of build log $1 has -D_FORTIFY_SOURCE=$2 and no
# other level, and the build warns nowhere.
fortified_alone() {
  local compiles
  compiles=$(grep -E '^(cd [^ ]+ && )?/usr/bin/c\+\+ .* -c ' "$1") || { echo "$1 has no compile line" >&2; return 1; }
  { ! grep -vE -- "-D_FORTIFY_SOURCE=$2( |$)" <<<"$compiles" && ! grep -E -- "-D_FORTIFY_SOURCE=[^$2]" <<<"$compiles"; } ||
    { echo "with CPPFLAGS=-D_FORTIFY_SOURCE=$2, not every compile line has it alone" >&2; return 1; }
  ! grep -E '^[^ ]+:[0-9]+(:[0-9]+)?: warning:' "$1" ||
    { echo "with CPPFLAGS=-D_FORTIFY_SOURCE=$2, the build warns" >&2; return 1; }
  echo "CPPFLAGS=-D_FORTIFY_SOURCE=$2 reaches all $(grep -c . <<<"$compiles") compile lines alone, with no warning"
}

# The GNU build ID of program $1, which stripping keeps.
build_id() {
  LC_ALL=C readelf -n "$1" | sed -n 's/^ *Build ID: //p' | grep . || { echo "$1 has no build ID" >&2; return 1; }
}

# Whether programs $1 and $2 come from one link: the same build ID.
same_program() {
  local one two
  one=$(build_id "$1") && two=$(build_id "$2") || return 1
  [ "$one" = "$two" ] || { echo "$1 is not the program $2 is: build IDs $one and $two" >&2; return 1; }
  echo "$1 is the program $2 is, build ID $one"
}
