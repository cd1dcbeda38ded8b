# shellcheck shell=bash disable=SC2154 # $scratch is the caller's
# The checks of CI, each with its control beside it, and the tools that run
# them: sourcing this file defines functions and nothing else. A check fails,
# saying why, where what it proves is false; control_NAME feeds check NAME a
# known-bad input through must_fail. .ci/controls/run runs every control.
# Checks and controls write their files in $scratch, a directory of the
# caller's.

# --- The tools.

# must_fail WHAT REASONS [VAR=VALUE...] COMMAND...: COMMAND, in a subshell
# with those variables exported, fails in a controlled way, and what it
# prints matches REASONS: each line an extended regular expression it must
# match, or, after a "!", must not. A controlled failure is an exit status
# from 1 to 125: "cannot run" (126), "not found" (127) and a signal are
# none. The checks that ran in it then count as controlled (run_controls).
must_fail() {
  local what=$1 reasons=$2 status=0 calls reason
  shift 2
  calls=$(mktemp "$scratch/calls.XXXXXX")
  (
    while [[ $1 =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
      export "${1?}"
      shift
    done
    CHECK_CALLS=$calls BASH_ENV=${CHECK_HOOK:-}
    export CHECK_CALLS BASH_ENV
    "$@"
  ) </dev/null >"$scratch/control.log" 2>&1 || status=$?
  if ((status == 0)); then
    cat "$scratch/control.log"
    echo "CONTROL FAILED: $what passed" >&2
    exit 1
  fi
  if ((status == 126 || status == 127 || status > 128)); then
    cat "$scratch/control.log"
    echo "CONTROL FAILED: $what failed, but not in a controlled way (exit $status)" >&2
    exit 1
  fi
  while IFS= read -r reason; do
    if [ -z "$reason" ]; then
      continue
    elif [[ $reason == '!'* ]] && grep -qE -- "${reason#!}" "$scratch/control.log"; then
      cat "$scratch/control.log"
      echo "CONTROL FAILED: $what failed, but said /${reason#!}/" >&2
      exit 1
    elif [[ $reason != '!'* ]] && ! grep -qE -- "$reason" "$scratch/control.log"; then
      cat "$scratch/control.log"
      echo "CONTROL FAILED: $what failed, but did not say /$reason/" >&2
      exit 1
    fi
  done <<<"$reasons"
  sort -u "$calls" >>"${CONTROL_LEDGER:-/dev/null}"
  rm -f "$calls"
  echo "fails as it must: $what"
}

# must_pass WHAT [VAR=VALUE...] COMMAND...: the same, made good, passes, so
# that a control's failure is the check's. It controls nothing.
must_pass() {
  local what=$1
  shift
  (
    while [[ $1 =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
      export "${1?}"
      shift
    done
    "$@"
  ) </dev/null >"$scratch/control.log" 2>&1 ||
    { cat "$scratch/control.log"; echo "CONTROL FAILED: $what failed" >&2; exit 1; }
  echo "passes as it must: $what"
}

# Each way must_fail must fail: a command that passes saying the reason, one
# that fails saying another, one that says what it must not, one not found,
# one that cannot run, one killed by a signal; and must_pass of one that
# fails.
control_must_fail() {
  local dir=$scratch/must-fail
  mkdir -p "$dir"
  printf '#!/bin/sh\n' >"$dir/not-executable"
  must_fail "must_fail of a command that passes" 'CONTROL FAILED: a pass passed$' \
    must_fail "a pass" 'the reason' echo 'the reason'
  must_fail "must_fail of a command that fails saying another" 'did not say /the reason/$' \
    must_fail "another" 'the reason' sh -c 'echo another; exit 1'
  must_fail "must_fail of a command that fails saying what it must not" 'but said /the end/$' \
    must_fail "a said end" $'the reason\n!the end' sh -c 'echo the reason; echo the end; exit 1'
  must_fail "must_fail of a command not found" 'not in a controlled way \(exit 127\)$' \
    must_fail "a missing command" 'not found' no-such-command
  must_fail "must_fail of a command that cannot run" 'not in a controlled way \(exit 126\)$' \
    must_fail "a file that is no program" 'denied' "$dir/not-executable"
  must_fail "must_fail of a command killed by a signal" 'not in a controlled way \(exit 143\)$' \
    must_fail "a killed command" '.' sh -c 'echo killed; kill -TERM $$'
  must_pass "must_fail of a command that fails saying both reasons, with its variable" \
    must_fail "both" $'first\nsecond\n!third' WORD=second sh -c 'echo first "$WORD"; exit 3'
}

control_must_pass() {
  must_fail "must_pass of a command that fails" 'CONTROL FAILED: a failure failed$' must_pass "a failure" false
  must_fail "must_pass of a command that fails without its variable" 'CONTROL FAILED: a variable failed$' \
    must_pass "a variable" WORD=other sh -c '[ "$WORD" = one ]'
}

# checks_of LIBRARY: the checks of shell library LIBRARY, the functions
# (NAME() { at the start of a line) that are not controls, in order.
checks_of() {
  local checks
  checks=$(sed -nE 's/^([A-Za-z_][A-Za-z0-9_]*)\(\) \{.*$/\1/p' "$1" | grep -v '^control_') ||
    { echo "$1 defines no check" >&2; return 1; }
  echo "$checks"
}

control_checks_of() {
  printf 'control_one() { :; }\n# two() { :; }\n' >"$scratch/controls-only.sh"
  must_fail "a library of a control and a check in a comment" 'defines no check$' \
    checks_of "$scratch/controls-only.sh"
}

# run_controls LIBRARY PATH... [-- CONTROL...]: the controls of shell
# library LIBRARY (control_NAME), or only those named, each in a bash of
# its own with this file and LIBRARY sourced, under errexit, side by side,
# in a scratch directory that goes with it. Every check must have its
# control, which must run to its end and run that check through must_fail
# to a controlled failure. The checks are LIBRARY's functions and the
# scripts of PATH: a file, or every *_test.sh under a directory; a script's
# control is named after its file, less ".sh".
run_controls() {
  local library=$1 controls dir problems=() script name paths=()
  shift
  while (($# > 0)) && [ "$1" != -- ]; do paths+=("$1") && shift; done
  local -A checks=()
  for name in $(checks_of "$library"); do checks[$name]=$name; done
  while IFS= read -r script; do
    name=$(basename "$script" .sh)
    checks[${name//[^A-Za-z0-9_]/_}]=$(realpath "$script")
  done < <(for path in "${paths[@]}"; do
    if [ -d "$path" ]; then find "$path" -name '*_test.sh' | LC_ALL=C sort; else echo "$path"; fi
  done)
  controls=$(sed -nE 's/^(control_[A-Za-z0-9_]*)\(\) \{.*$/\1/p' "$library")
  if (($# > 1)); then
    controls=$(printf '%s\n' "${@:2}")
  else
    for name in "${!checks[@]}"; do
      grep -qx "control_$name" <<<"$controls" || problems+=("$name has no control")
    done
    for name in $controls; do
      [ -n "${checks[${name#control_}]:-}" ] || problems+=("$name controls no check")
    done
  fi
  dir=$(mktemp -d "$scratch/controls.XXXXXX")
  # shellcheck disable=SC2016 # for the bash that runs each control
  printf '[ -z "${CHECK_CALLS:-}" ] || [ ! -f "$0" ] || realpath -- "$0" >>"$CHECK_CALLS"\n' >"$dir/hook.bash"
  # Each check is wrapped so that it writes its name down when it is called.
  # shellcheck disable=SC2016 # for the bash that runs each control
  local body='
    CONTROL_LEDGER=$CONTROL_DIR/$2.ledger
    . .ci/checks.sh
    . "$1"
    set -euo pipefail
    for check in $(checks_of "$1"); do
      eval "checked_$check() $(declare -f "$check" | tail -n +2)"
      eval "$check() { [ -z \"\${CHECK_CALLS:-}\" ] || echo $check >>\"\$CHECK_CALLS\"; checked_$check \"\$@\"; }"
    done
    scratch=$(mktemp -d "$CONTROL_DIR/$2.XXXXXX")
    export TMPDIR=$scratch
    "$2" >"$CONTROL_DIR/$2.log" 2>&1
    echo "$2" >>"$CONTROL_DIR/ended"'
  env -u CHECK_CALLS -u BASH_ENV CONTROL_DIR="$dir" CHECK_HOOK="$dir/hook.bash" \
    xargs -P "$(nproc)" -I '{}' bash -c "$body" - "$library" '{}' <<<"$controls" || true
  while IFS= read -r name; do
    echo "-- $name"
    cat "$dir/$name.log" 2>/dev/null || true
    if ! grep -qx "$name" "$dir/ended" 2>/dev/null; then
      problems+=("$name failed")
    elif [ -n "${checks[${name#control_}]:-}" ] &&
      ! grep -qxF -- "${checks[${name#control_}]}" "$dir/$name.ledger" 2>/dev/null; then
      problems+=("$name does not run ${name#control_} through must_fail to a controlled failure")
    fi
  done <<<"$controls"
  rm -rf "$dir"
  if ((${#problems[@]} > 0)); then
    printf 'CONTROL FAILED: %s\n' "${problems[@]}" >&2
    return 1
  fi
  echo "each control ran its check to a controlled failure: $(wc -l <<<"$controls") controls"
}

# Small libraries that only a working run_controls fails on: a control that
# fails, one that returns before its check, a check with no control, a check
# reached only by must_pass or by another check's control that names it in
# a comment, and a script in a subfolder that no control runs.
control_run_controls() {
  local lib=$scratch/library.sh tests=$scratch/tests
  mkdir -p "$tests/sub/dir"
  printf '#!/usr/bin/env bash\nexit 1\n' >"$tests/sub/dir/deep_test.sh"
  printf '%s\n' 'one() { echo bad; return 1; }' 'control_one() { must_fail "one" bad one; }' >"$lib"
  must_pass "a library whose check fails under its control" run_controls "$lib"
  printf '%s\n' 'control_deep_test() { must_fail "deep" "" bash no-such-script; }' >>"$lib"
  must_fail "a library whose control fails (its script is not found)" 'CONTROL FAILED: control_deep_test failed$' \
    run_controls "$lib" "$tests"
  printf '%s\n' 'one() { echo bad; return 1; }' 'control_one() { return 0; must_fail "one" bad one; }' >"$lib"
  must_fail "a control that returns before its check" 'control_one does not run one through must_fail' \
    run_controls "$lib"
  printf '%s\n' 'one() { return 1; }' 'two() { return 1; }' 'control_one() { must_fail "one" "" one; }' \
    '# control_two is in control_one' >"$lib"
  must_fail "a check whose control is named only in a comment" 'CONTROL FAILED: two has no control$' \
    run_controls "$lib"
  printf '%s\n' 'one() { return 0; }' 'control_one() { must_pass "one" one; }' >"$lib"
  must_fail "a check that its control runs through must_pass alone" 'control_one does not run one' \
    run_controls "$lib"
  printf '%s\n' 'one() { echo bad; return 1; }' 'control_one() { must_fail "one" bad one; }' >"$lib"
  must_fail "a script in a subfolder that no control runs" 'CONTROL FAILED: deep_test has no control$' \
    run_controls "$lib" "$tests"
  printf '#!/usr/bin/env bash\nexit 1\n' >"$scratch/other_test.sh"
  printf 'control_deep_test() { must_fail "deep" "" bash %q; }\n' "$scratch/other_test.sh" >>"$lib"
  must_fail "a control that runs another script than its own" 'control_deep_test does not run deep_test' \
    run_controls "$lib" "$tests"
  printf '%s\n' 'control_three() { :; }' >>"$lib"
  must_fail "a control of no check" 'CONTROL FAILED: control_three controls no check$' run_controls "$lib" "$tests"
}

# --- The stages: .ci/Makefile's targets, made by make.

# purpose_of MAKEFILE TARGET: the comment line just above the rule of
# TARGET, which says what the stage proves.
purpose_of() {
  awk -v target="$2" '
    /^[^#\t][^=]*:([^=]|$)/ { split(substr($0, 1, index($0, ":") - 1), targets, " ")
      for (i in targets) if (targets[i] == target) { found = 1; if (previous ~ /^# /) print substr(previous, 3); exit } }
    { previous = $0 }
    END { exit !found }' "$1" | grep . || { echo "$1 says not what $2 proves: no comment line above its rule" >&2; return 1; }
}

control_purpose_of() {
  printf '%s\n' '# What one proves' 'one: two' '	true' 'two:' '	true' >"$scratch/Makefile"
  must_pass "a stage with its comment" purpose_of "$scratch/Makefile" one
  must_fail "a stage without its comment" 'says not what two proves' purpose_of "$scratch/Makefile" two
  must_fail "no such stage" 'says not what three proves' purpose_of "$scratch/Makefile" three
}

# stage TARGET MAKEFILE -c RECIPE, as make runs its SHELL, .ci/stage: runs
# RECIPE in bash under errexit, headed by what the stage proves, its wall
# and CPU time in $CI_STAGES/TARGET.time. A stage that fails says so and
# ends the process group $CI_GROUP, make's and every stage's: the run ends
# at its first failure.
stage() {
  local name=$1 makefile=$2 purpose status=0
  shift 2
  if ! [[ ${CI_GROUP:-} =~ ^[1-9][0-9]*$ ]] || [ ! -d "${CI_STAGES:-}" ]; then
    echo "stage $name: no run to be a stage of: make the stages with .ci/run" >&2
    return 2
  fi
  purpose=$(purpose_of "$makefile" "$name") || status=$?
  # Its log, beside make's output of it, which a failure may cut short.
  printf '\n=== %s: %s\n' "$name" "$purpose" | tee "$CI_STAGES/$name.log"
  # Without make's own variables, a make that the stage runs (cmake's) is
  # one of its own, not a part of this one with its jobs.
  if ((status == 0)); then
    env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL /usr/bin/time -f '%e %U %S' -o "$CI_STAGES/$name.time" \
      bash -euo pipefail "$@" 2>&1 | tee -a "$CI_STAGES/$name.log"
    status=${PIPESTATUS[0]}
  fi
  ((status != 0)) || return 0
  printf '=== FAILED: %s (exit %d)\n' "$name" "$status" | tee -a "$CI_STAGES/$name.log"
  echo "$name" >>"$CI_STAGES/failed"
  kill -TERM -- "-$CI_GROUP"
  return "$status"
}

# A stage that fails, and one that says not what it proves, each in a run
# that a process group of its own stands for.
control_stage() {
  local group
  printf '%s\n' '# Fails' 'failing:' '	exit 3' 'silent:' '	true' >"$scratch/Makefile"
  mkdir -p "$scratch/stages"
  setsid sleep 600 &
  group=$!
  must_fail "a stage whose recipe fails" $'^=== failing: Fails$\n^=== FAILED: failing \\(exit 3\\)$' \
    CI_STAGES="$scratch/stages" CI_GROUP="$group" stage failing "$scratch/Makefile" -c 'exit 3'
  wait "$group" || true
  grep -qx failing "$scratch/stages/failed" ||
    { echo "CONTROL FAILED: the failed stage is not written down" >&2; exit 1; }
  setsid sleep 600 &
  group=$!
  must_fail "a stage that says not what it proves" 'says not what silent proves' \
    CI_STAGES="$scratch/stages" CI_GROUP="$group" stage silent "$scratch/Makefile" -c true
  wait "$group" || true
  must_fail "a stage of no run" 'no run to be a stage of' CI_GROUP=0 stage failing "$scratch/Makefile" -c true
}

# stage_times MAKEFILE DIR: the wall and CPU time of each stage of MAKEFILE
# that ran, by the files that stage left in DIR, in the makefile's order.
stage_times() {
  local name times=()
  printf '\n%-16s %9s %9s\n' stage "wall (s)" "CPU (s)"
  for name in $(sed -nE 's/^([^#\t=: ][^=:]*):([^=]|$).*/\1/p' "$1" | tr ' ' '\n'); do
    [ -e "$2/$name.time" ] || continue
    times+=("$(tail -n 1 "$2/$name.time" | awk -v name="$name" '{ printf "%-16s %9.1f %9.1f", name, $1, $2 + $3 }')")
  done
  ((${#times[@]} > 0)) || { echo "no stage of $1 ran" >&2; return 1; }
  printf '%s\n' "${times[@]}"
}

control_stage_times() {
  printf '%s\n' '# Run' 'one:' '	true' >"$scratch/Makefile"
  mkdir -p "$scratch/times"
  must_fail "a run in which no stage ran" 'no stage of .* ran' stage_times "$scratch/Makefile" "$scratch/times"
}

# run_stages MAKEFILE [TARGET...]: makes the stages of MAKEFILE (all of
# them, or the TARGETs and what they wait for), as many at once as there
# are processors, each one's output together, then gives each one's times;
# fails naming the stage that failed. When it returns, every process of the
# run has ended, however it ended, so that none is left to mount or write.
run_stages() {
  local makefile=$1 status=0 group deadline name
  shift
  CI_STAGES=$(mktemp -d "$scratch/stages.XXXXXX")
  export CI_STAGES
  # make and every stage in a process group of their own, CI_GROUP.
  set -m
  # shellcheck disable=SC2016 # for the bash that becomes make
  # Four stages at least at once, on fewer processors too: one that waits
  # on the network, or on its last test, leaves the others the processors.
  bash -c 'export CI_GROUP=$$ && exec make -f "$@"' - "$makefile" -j "$(($(nproc) > 4 ? $(nproc) : 4))" \
    --output-sync=target "$@" &
  group=$!
  set +m
  trap 'kill -TERM -- "-$group" 2>/dev/null' INT TERM
  wait "$group" || status=$?
  ((status <= 128)) || { kill -TERM -- "-$group" 2>/dev/null; wait "$group" || true; }
  trap - INT TERM
  # What is left of the group is asked to end, and killed after a minute.
  deadline=$((SECONDS + 60))
  kill -TERM -- "-$group" 2>/dev/null || true
  while kill -0 -- "-$group" 2>/dev/null; do
    ((SECONDS < deadline)) || kill -KILL -- "-$group" 2>/dev/null || true
    sleep 0.1
  done
  stage_times "$makefile" "$CI_STAGES" || true
  if [ -s "$CI_STAGES/failed" ]; then
    name=$(head -n 1 "$CI_STAGES/failed")
    printf '\n=== FAILED: %s; the end of its output:\n' "$name"
    tail -n 100 "$CI_STAGES/$name.log"
    echo "=== FAILED: $name"
    return 1
  fi
  ((status == 0)) || { echo "=== FAILED: make -f $makefile (exit $status)"; return 1; }
  echo "=== All stages passed"
}

# Rows run against make, through .ci/stage: a stage that fails, or is
# killed, fails the run and names itself, and ends the other stages at
# once, with all they started; a stage that waits for another does not
# start without it; a stage's CPU time is its own; a stage runs without
# make's variables. The CPU-bound stage burns to its CPU limit, so that a
# busy machine changes nothing of what is compared.
control_run_stages() {
  local makefile=$scratch/Makefile
  printf '%s\n' 'SHELL := .ci/stage' ".SHELLFLAGS = \$@ $makefile -c" '.ONESHELL:' '.SILENT:' >"$makefile"
  printf '%s\n' '# Everything' 'all: slow failing waiting' '	true' \
    '# Fails once the slow one has started' 'failing:' \
    "	for i in \$\$(seq 600); do [ -s $scratch/child ] && break; sleep 0.1; done; exit 3" \
    '# Waits for the failing one' 'waiting: failing' "	touch $scratch/waited" \
    '# Would outlive the failure, with its child' 'slow:' \
    "	sleep 600 & echo \$\$! >$scratch/child; sleep 600" >>"$makefile"
  must_fail "a run whose stage fails" $'=== FAILED: failing$\n=== FAILED: failing \\(exit 3\\)$\n=== FAILED: failing; the end' \
    run_stages "$makefile"
  [ ! -e "$scratch/waited" ] || { echo "CONTROL FAILED: a stage started without the one it waits for" >&2; exit 1; }
  ! kill -0 "$(cat "$scratch/child")" 2>/dev/null ||
    { echo "CONTROL FAILED: a stage's child outlived the failed run" >&2; exit 1; }
  sed -i 's/exit 3$/kill -KILL $$$$/' "$makefile"
  must_fail "a run whose stage is killed" '=== FAILED: failing \(exit 137\)$' run_stages "$makefile"
  printf '%s\n' 'SHELL := .ci/stage' ".SHELLFLAGS = \$@ $makefile -c" '.ONESHELL:' '.SILENT:' \
    '# Both' 'all: burning waiting' '	true' \
    '# Burns a second of CPU' 'burning:' '	(ulimit -t 1 && exec sh -c "while :; do :; done") || true' \
    '# Waits, as a stage of no make of its own' 'waiting:' '	[ -z "$${MAKEFLAGS:-}" ]; sleep 2' >"$makefile"
  must_pass "a run of a stage that burns a second of CPU beside one that waits" run_stages "$makefile"
  awk '$1 == "burning" { burning = $3 } $1 == "waiting" { waiting = $3 }
    END { exit !(burning >= 0.5 && waiting < burning / 2) }' "$scratch/control.log" ||
    { cat "$scratch/control.log"; echo "CONTROL FAILED: a stage's CPU time is not its own" >&2; exit 1; }
}

# --- Test runs as users make them.

# leaves_nothing_in_tmpdir COMMAND...: COMMAND passes with TMPDIR a
# directory of its own, which is empty afterwards.
leaves_nothing_in_tmpdir() {
  local tmp left status=0
  tmp=$(mktemp -d "$scratch/tmp.XXXXXX")
  # Tested here, not left to errexit, which a caller that tests this
  # function's status turns off.
  TMPDIR=$tmp "$@" || status=$?
  ((status == 0)) || { echo "the test run failed (exit $status)" >&2; return "$status"; }
  left=$(find "$tmp" -mindepth 1 -maxdepth 1)
  [ -z "$left" ] || { printf 'left in TMPDIR:\n%s\n' "$left" >&2; return 1; }
  rmdir "$tmp"
}

control_leaves_nothing_in_tmpdir() {
  must_fail "a test run that leaves a file in TMPDIR" 'left in TMPDIR' \
    leaves_nothing_in_tmpdir sh -c 'touch "$TMPDIR/left-behind"'
  must_fail "a failing test run that leaves nothing in TMPDIR" 'the test run failed \(exit 1\)' \
    leaves_nothing_in_tmpdir false
}

# in_a_translated_locale COMMAND...: COMMAND passes in French
# (fr_FR.UTF-8), made here from Debian's locales package, as
# reproducible-builds varies the locale: the tests pass in any.
in_a_translated_locale() {
  local locales=$scratch/locales
  [ -e "$locales/fr_FR.UTF-8" ] || { mkdir -p "$locales" && localedef -i fr_FR -f UTF-8 "$locales/fr_FR.UTF-8"; }
  LOCPATH=$locales LC_ALL=fr_FR.UTF-8 "$@"
}

# A tool that speaks French there, as the tools the tests call would if
# they were not told the C locale: hardening-check cannot read a
# translated readelf.
control_in_a_translated_locale() {
  must_fail "hardening-check on a program, in the translated locale" 'not a known ELF type' \
    in_a_translated_locale hardening-check "$(type -P true)"
}

# --- What ctest and the test program say ran.

# ctest_passed WHAT STATUS JUNIT: a ctest (WHAT) that exited with STATUS
# and wrote the JUnit file JUNIT ran at least one test, and every one
# passed, none skipped; prints their names, one a line, sorted. A ctest
# that a signal ended writes no such file.
ctest_passed() {
  local what=$1 status=$2 junit=$3 others
  ((status <= 128)) || { echo "$what: ended by signal $(kill -l $((status - 128)))" >&2; return 1; }
  ((status == 0)) || { echo "$what: failed (exit $status)" >&2; return 1; }
  [ -s "$junit" ] || { echo "$what: wrote no $junit" >&2; return 1; }
  others=$(sed -nE 's/^\s*<testcase name="([^"]*)".* status="([^"]*)">$/\1 (\2)/p' "$junit" | grep -v ' (run)$' || true)
  [ -z "$others" ] || { echo "$what: these did not run and pass: $(paste -sd ' ' <<<"$others")" >&2; return 1; }
  sed -nE 's/^\s*<testcase name="([^"]*)".* status="run">$/\1/p' "$junit" | LC_ALL=C sort | grep . ||
    { echo "$what: ran no test" >&2; return 1; }
}

# JUnit files as ctest writes them: one of a test that failed, one of a
# test that was skipped, one of no test at all, and none.
control_ctest_passed() {
  local case='	<testcase name="Model.One" classname="Model.One" time="0.1" status="run">'
  printf '%s\n' '<testsuite tests="2">' "$case" "${case//One/Two}" '</testsuite>' >"$scratch/good.xml"
  must_pass "a ctest whose every test passed" ctest_passed ctest 0 "$scratch/good.xml"
  must_fail "a ctest ended by a signal" 'ctest: ended by signal TERM$' ctest_passed ctest 143 "$scratch/none.xml"
  must_fail "a ctest that failed" 'ctest: failed \(exit 8\)$' ctest_passed ctest 8 "$scratch/good.xml"
  must_fail "a ctest that wrote no JUnit file" 'wrote no .*none.xml$' ctest_passed ctest 0 "$scratch/none.xml"
  sed 's/Two" time="0.1" status="run"/Two" time="0" status="notrun"/' "$scratch/good.xml" >"$scratch/skipped.xml"
  must_fail "a ctest with a skipped test" 'did not run and pass: Model.Two \(notrun\)$' \
    ctest_passed ctest 0 "$scratch/skipped.xml"
  printf '%s\n' '<testsuite tests="0">' '</testsuite>' >"$scratch/empty.xml"
  must_fail "a ctest that ran no test" 'ran no test$' ctest_passed ctest 0 "$scratch/empty.xml"
}

# registered_tests FILE: the names of the tests that `ctest -N` listed in
# FILE, one a line, sorted; none is a failure.
registered_tests() {
  sed -nE 's/^ *Test +#[0-9]+: ([^ ]+).*$/\1/p' "$1" | LC_ALL=C sort | grep . ||
    { echo "ctest lists no test in $1" >&2; return 1; }
}

control_registered_tests() {
  printf 'Test project /build\n  Test #1: Model.One\n\nTotal Tests: 1\n' >"$scratch/listed"
  must_pass "a ctest -N that lists a test" registered_tests "$scratch/listed"
  printf 'Test project /build\n\nTotal Tests: 0\n' >"$scratch/listed"
  must_fail "a ctest -N that lists no test" 'ctest lists no test' registered_tests "$scratch/listed"
}

# gtest_listed FILE: the names that a GoogleTest program's listing of
# itself (--gtest_list_tests) in FILE gives its tests, as ctest registers
# them: SUITE.TEST, one a line, sorted; none is a failure.
gtest_listed() {
  awk '/^[^ ]/ { suite = $1 } /^  [^ ]/ { print suite $1 }' "$1" | LC_ALL=C sort | grep . ||
    { echo "the test program lists no test in $1" >&2; return 1; }
}

control_gtest_listed() {
  printf 'Model.\n  One\n' >"$scratch/listed"
  must_pass "a test program that lists a test" gtest_listed "$scratch/listed"
  printf 'Running main()\n' >"$scratch/listed"
  must_fail "a test program that lists no test" 'lists no test' gtest_listed "$scratch/listed"
}

# all_of WHAT EXPECTED ACTUAL: every name in file EXPECTED is in file
# ACTUAL (both sorted), where WHAT says which ones those are; EXPECTED names
# one at least.
all_of() {
  local missing
  [ -s "$2" ] || { echo "$1, but there are none" >&2; return 1; }
  missing=$(LC_ALL=C comm -23 "$2" "$3")
  [ -z "$missing" ] || { echo "$1, but these are not: $(paste -sd ' ' <<<"$missing")" >&2; return 1; }
}

control_all_of() {
  printf 'A.One\nA.Two\n' >"$scratch/expected"
  printf 'A.One\n' >"$scratch/actual"
  : >"$scratch/none"
  must_fail "a name that is missing" 'these must pass, but these are not: A.Two$' \
    all_of "these must pass" "$scratch/expected" "$scratch/actual"
  must_fail "no names at all" 'these must pass, but there are none$' \
    all_of "these must pass" "$scratch/none" "$scratch/none"
}

# every_source_tested LISTED SOURCE...: each test that a SOURCE defines
# (TEST, TEST_F or TEST_P at the start of a line) is among the names in
# file LISTED, as gtest_listed gives them: SUITE.TEST, or for a TEST_P
# PREFIX/SUITE.TEST/ROW. A source that defines no test fails too.
every_source_tested() {
  local listed=$1 source name names lacking=()
  shift
  (($# > 0)) || { echo "no test source to look for" >&2; return 1; }
  for source; do
    names=$(sed -nE 's/^TEST(_F|_P)?\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\).*/\2.\3/p' "$source")
    [ -n "$names" ] || { lacking+=("$source: none"); continue; }
    while IFS= read -r name; do
      grep -qE "^([^/.]+/)?${name/./\\.}(/[^/]+)?$" "$listed" || lacking+=("$source: $name")
    done <<<"$names"
  done
  ((${#lacking[@]} == 0)) ||
    { echo "the test program lacks these tests of its sources: $(printf '%s; ' "${lacking[@]}")" >&2; return 1; }
}

# A test program without a test of a source, one that has the test's name
# under another suite, and a source with no test.
control_every_source_tested() {
  printf 'TEST(Model, One)\n{\n}\nTEST_P(Rows, Two)\n{\n}\n' >"$scratch/model_test.cpp"
  printf 'Model.One\nPrefix/Rows.Two/Row\n' >"$scratch/listed"
  must_pass "a program with every test of its source" every_source_tested "$scratch/listed" "$scratch/model_test.cpp"
  printf 'Model.One\nPrefix/Other.Two/Row\n' >"$scratch/listed"
  must_fail "a program whose test of that name is another suite's" 'model_test.cpp: Rows.Two; $' \
    every_source_tested "$scratch/listed" "$scratch/model_test.cpp"
  printf '// no test here\n' >"$scratch/empty_test.cpp"
  must_fail "a source with no test" 'empty_test.cpp: none; $' every_source_tested "$scratch/listed" \
    "$scratch/empty_test.cpp"
}

# for_this_machine PROGRAM: PROGRAM runs on this machine as it is, not
# through an emulator nor as another word size: the class and machine of
# its ELF header are this shell's. A program that is no ELF file (a
# script) is this machine's.
for_this_machine() {
  local header own
  header=$(LC_ALL=C readelf -h "$1" 2>/dev/null | grep -E '^ *(Class|Machine):') || return 0
  own=$(LC_ALL=C readelf -h "$BASH" | grep -E '^ *(Class|Machine):')
  # shellcheck disable=SC2086 # the header's lines as words
  [ "$header" = "$own" ] || { echo "$1 is built for another machine:" $header >&2; return 1; }
}

control_for_this_machine() {
  echo 'int main() { return 0; }' | g++ -m32 -x c++ -o "$scratch/program-32" -
  must_fail "a 32-bit program" 'built for another machine: Class: ELF32' for_this_machine "$scratch/program-32"
  must_pass "this shell" for_this_machine "$BASH"
}

# scripts_registered DIR: every test script in DIR and below it
# (NAME_test.sh) is registered by DIR/CMakeLists.txt, as the script of an
# add_script_test, by its path from DIR.
scripts_registered() {
  local script unregistered=()
  while IFS= read -r script; do
    grep -qE "^ *add_script_test\([^ ]+ ${script//./\\.}( |\)|$)" "$1/CMakeLists.txt" || unregistered+=("$script")
  done < <(cd "$1" && find . -name '*_test.sh' | sed 's|^\./||' | LC_ALL=C sort)
  ((${#unregistered[@]} == 0)) ||
    { echo "$1/CMakeLists.txt registers no test that runs ${unregistered[*]}" >&2; return 1; }
}

control_scripts_registered() {
  mkdir -p "$scratch/tests/sub"
  touch "$scratch/tests/registered_test.sh" "$scratch/tests/sub/orphan_test.sh"
  printf '%s\n' 'add_script_test(registered registered_test.sh)' '# add_script_test(orphan sub/orphan_test.sh)' \
    >"$scratch/tests/CMakeLists.txt"
  must_fail "a test script that the tree registers only in a comment" 'registers no test that runs sub/orphan_test.sh$' \
    scripts_registered "$scratch/tests"
  echo 'add_script_test(orphan sub/orphan_test.sh.orig)' >>"$scratch/tests/CMakeLists.txt"
  must_fail "a test script registered only inside a longer path" 'registers no test that runs sub/orphan_test.sh$' \
    scripts_registered "$scratch/tests"
}

# --- What logs and lists say, as rows: the lines of a file must, or must
# not, match.

# lines_hold FILE RULE...: FILE keeps each RULE of the table below; if
# not, it says why, with the lines that break it. A rule is a row: its
# name; the lines it reads, an extended regular expression; whether "each"
# of them (one at least), "none" or "some" must match its pattern; the
# pattern; and why a file that breaks it fails. `lines_hold --rules`
# prints the rows.
lines_hold() {
  local file=$1 name lines how pattern why read broken rules
  shift
  rules=$(
    cat <<'EOF_RULES'
fortify_level_3 :: ^(cd [^ ]+ && )?/usr/bin/c\+\+ .* -c [^ ] :: each :: -D_FORTIFY_SOURCE=3( |$) :: not every compile line has -D_FORTIFY_SOURCE=3
fortify_alone :: ^(cd [^ ]+ && )?/usr/bin/c\+\+ .* -c [^ ] :: none :: -D_FORTIFY_SOURCE=[^3] :: a compile line asks for another fortify level too
slim_lto :: ^(cd [^ ]+ && )?/usr/bin/c\+\+ .* -c [^ ] :: each :: -flto=auto( .*)? -fno-fat-lto-objects( |$) :: not every compile line makes slim link-time objects
no_warning :: . :: none :: ^[^ ]+:[0-9]+(:[0-9]+)?: warning: :: the build warns
all_tests_passed :: ^[0-9]+% tests passed, :: each :: ^100% tests passed, 0 tests failed out of [1-9][0-9]*$ :: ctest does not say that every test passed
first_upload_only :: . :: each :: ^[IWP]: calibration( source)?: (initial-upload-closes-no-bugs|debian-watch-file-is-missing|no-homepage-field)( |$) :: lintian says more than what a first upload fills in from where it is published
stopped_by_shadow :: . :: some :: \[-Werror(=|,-W)shadow\] :: the warning probe did not stop at its -Wshadow warning as an error
whole_run_emulated :: . :: some :: ^GenerationRun\.MatchesTheModelByteForByte$ :: the emulated set does not name the whole run against the model
failure_row_emulated :: . :: some :: ^Calibration/WriteFailure\.[^ ]+/[A-Za-z0-9]+$ :: the emulated set names no row of the failure table
EOF_RULES
  )
  [ "$file" != --rules ] || { echo "$rules"; return 0; }
  for name; do
    IFS=$'\t' read -r lines how pattern why < <(awk -F ' :: ' -v name="$name" -v OFS='\t' \
      '$1 == name { print $2, $3, $4, $5 }' <<<"$rules") || { echo "lines_hold has no rule $name" >&2; return 1; }
    read=$(grep -E -- "$lines" "$file" || true)
    case $how in
      each) broken=$(grep -vE -- "$pattern" <<<"$read" || true) && [ -n "$read" ] && [ -z "$broken" ] ;;
      none) broken=$(grep -E -- "$pattern" <<<"$read" || true) && [ -z "$broken" ] ;;
      some) broken='' && grep -qE -- "$pattern" <<<"$read" ;;
    esac || { printf '%s: %s%s\n' "$file" "$why" "${broken:+:$'\n'$broken}" >&2; return 1; }
  done
}

# Each rule's known-bad lines and, after " :: ", its known-good ones (\n
# between lines); a rule without a row fails here.
control_lines_hold() {
  local name bad good rows
  rows=$(cat <<'EOF_ROWS'
fortify_level_3 :: /usr/bin/c++ -O2 -D_FORTIFY_SOURCE=2 -o a.o -c a.cpp :: /usr/bin/c++ -O2 -D_FORTIFY_SOURCE=3 -o a.o -c a.cpp
fortify_alone :: /usr/bin/c++ -D_FORTIFY_SOURCE=3 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -o a.o -c a.cpp :: /usr/bin/c++ -D_FORTIFY_SOURCE=3 -o a.o -c a.cpp
slim_lto :: /usr/bin/c++ -flto=auto -fno-fat-lto-objects -o a.o -c a.cpp\n/usr/bin/c++ -flto=auto -ffat-lto-objects -o b.o -c b.cpp :: /usr/bin/c++ -flto=auto -ffat-lto-objects -fno-fat-lto-objects -o a.o -c a.cpp
no_warning :: src/a.cpp:12:5: warning: unused variable 'x' [-Wunused-variable] :: [ 50%] Building CXX object a.o
all_tests_passed :: 90% tests passed, 1 tests failed out of 10 :: 100% tests passed, 0 tests failed out of 10
first_upload_only :: I: calibration: initial-upload-closes-no-bugs\nE: calibration: unstripped-binary-or-object usr/bin/calibration :: I: calibration: initial-upload-closes-no-bugs
stopped_by_shadow :: probe.cpp:4:9: error: unused variable 'status' [-Werror=unused-variable] :: probe.cpp:4:9: error: declaration shadows a local variable [-Werror,-Wshadow]
whole_run_emulated :: # GenerationRun.MatchesTheModelByteForByte\nModelSample.* :: GenerationRun.MatchesTheModelByteForByte
failure_row_emulated :: # Calibration/WriteFailure.*/Camera2FileHardLinkedToAFailedCamera1File\nCalibration/WriteFailure.* :: Calibration/WriteFailure.*/Camera2FileHardLinkedToAFailedCamera1File
EOF_ROWS
  )
  for name in $(lines_hold --rules | awk -F ' :: ' '{ print $1 }'); do
    IFS=$'\t' read -r bad good < <(awk -F ' :: ' -v name="$name" -v OFS='\t' '$1 == name { print $2, $3 }' <<<"$rows") ||
      { echo "CONTROL FAILED: the rule $name has no row of known-bad lines" >&2; exit 1; }
    printf '%b\n' "$bad" >"$scratch/bad"
    printf '%b\n' "$good" >"$scratch/good"
    must_fail "the rule $name, on its known-bad lines" "$(lines_hold --rules | awk -F ' :: ' -v name="$name" '$1 == name { print $5 }')" \
      lines_hold "$scratch/bad" "$name"
    must_pass "the rule $name, on its known-good lines" lines_hold "$scratch/good" "$name"
  done
  must_fail "a rule there is not" 'has no rule no_such_rule$' lines_hold "$scratch/good" no_such_rule
}

# --- The builds for other architectures.

# architecture_passed ARCHITECTURE RESULTS EMULATED: the build and tests of
# ARCHITECTURE, whose log, exit status and JUnit file are in directory
# RESULTS as ARCHITECTURE.log, .status and .xml, passed, and the GoogleTest
# tests that ran (the others are the build's scripts, whose names have no
# dot) are the emulated set, file EMULATED, by name.
architecture_passed() {
  local name=$1 results=$2 status passed
  status=$(cat "$results/$name.status" 2>/dev/null || echo none)
  if [ "$status" = 0 ] && passed=$(ctest_passed "$name" 0 "$results/$name.xml") &&
    diff "$3" <(grep -F . <<<"$passed" || true) >"$results/$name.diff"; then
    echo "$name: the $(grep -c . "$3") tests of the emulated set and $(grep -vcF . <<<"$passed") others passed"
    return 0
  fi
  cat "$results/$name.log" 2>/dev/null || true
  echo "$name: failed, exit status $status; the GoogleTest tests that passed, against the emulated set (<):" >&2
  cat "$results/$name.diff" >&2 2>/dev/null || true
  return 1
}

# Stubbed results: an exit status of 1, no JUnit file, a skipped test, more
# GoogleTest tests than the emulated set, as many but another, fewer.
control_architecture_passed() {
  local results=$scratch/results name tests
  mkdir -p "$results"
  printf 'Model.One\nModel.Two\n' >"$scratch/emulated"
  while read -r name status tests; do
    echo "$status" >"$results/$name.status"
    [ "$tests" = none ] && continue
    { echo '<testsuite>'
      for test in ${tests//,/ }; do
        echo "	<testcase name=\"${test%:*}\" classname=\"${test%:*}\" time=\"0\" status=\"${test#*:}\">"
      done
      echo '</testsuite>'
    } >"$results/$name.xml"
  done <<'EOF_STUBS'
good 0 Model.One:run,Model.Two:run,hardening:run
exited 1 Model.One:run,Model.Two:run,hardening:run
unwritten 0 none
skipped 0 Model.One:run,Model.Two:run,hardening:notrun
more 0 Model.One:run,Model.Two:run,Model.Three:run
other 0 Model.One:run,Model.Other:run
fewer 0 Model.One:run
EOF_STUBS
  must_pass "an architecture that ran the emulated set and passed" \
    architecture_passed good "$results" "$scratch/emulated"
  must_fail "an architecture whose build exited 1" 'exit status 1;' architecture_passed exited "$results" "$scratch/emulated"
  must_fail "an architecture whose ctest wrote no JUnit file" 'wrote no' \
    architecture_passed unwritten "$results" "$scratch/emulated"
  must_fail "an architecture with a skipped test" 'did not run and pass: hardening \(notrun\)' \
    architecture_passed skipped "$results" "$scratch/emulated"
  must_fail "an architecture that ran more than the emulated set" '> Model\.Three' \
    architecture_passed more "$results" "$scratch/emulated"
  must_fail "an architecture that ran as many tests as the emulated set, but another" '< Model\.Two' \
    architecture_passed other "$results" "$scratch/emulated"
  must_fail "an architecture that ran fewer" '< Model\.Two' architecture_passed fewer "$results" "$scratch/emulated"
}

# --- README.md's commands, which .ci/fresh_root runs.

# readme_blocks README SECTION DIR: the indented code blocks of SECTION
# ("" for the text before the first section) of README, one file each,
# numbered, in directory DIR; a section without any fails.
readme_blocks() {
  mkdir -p "$3"
  awk -v section="$2" -v out="$3" '
    BEGIN { inside = (section == "") }
    /^## / { inside = ($0 == "## " section) }
    inside && /^    / { if (!in_block) { in_block = 1; n++ } sub(/^    /, ""); print > (out "/" n); next }
    /^[^ ]/ { in_block = 0 }
    END { if (n == 0) { print "no code block in section \"" section "\"" > "/dev/stderr"; exit 1 } }' "$1"
}

control_readme_blocks() {
  must_fail "a README section without code blocks" 'no code block in section "No such section"' \
    readme_blocks README.md "No such section" "$scratch/none"
}

# example_parts EXAMPLE COMMANDS PRINTED: the example block EXAMPLE as a
# terminal session: its commands, the lines after "$ ", into COMMANDS; what
# they print, the other lines, into PRINTED. A block without a command is
# no example.
example_parts() {
  grep -q '^\$ ' "$1" || { echo "$1 has no command, no line that begins with \"\$ \"" >&2; return 1; }
  sed -n 's/^\$ //p' "$1" >"$2"
  grep -v '^\$ ' "$1" >"$3"
}

control_example_parts() {
  printf 'a line of output\n' >"$scratch/no-command"
  must_fail "an example without a command" 'has no command' \
    example_parts "$scratch/no-command" "$scratch/commands" "$scratch/printed"
}

# example_prints_what_it_shows SHOWN PRINTED: what the example printed is
# what the README shows.
example_prints_what_it_shows() {
  diff "$1" "$2" || { echo "the README's example printed something else than the README shows" >&2; return 1; }
}

control_example_prints_what_it_shows() {
  readme_blocks README.md "" "$scratch/example"
  example_parts "$scratch/example/1" "$scratch/commands" "$scratch/shown"
  sed '$ s/$/0/' "$scratch/shown" >"$scratch/printed"
  must_fail "an example whose last line printed a 0 more than the README shows" 'printed something else' \
    example_prints_what_it_shows "$scratch/shown" "$scratch/printed"
}

# runs_the_readme_command CONTROL BLOCK: the Test-Command of autopkgtest
# control file CONTROL is the command of README block BLOCK, spacing and
# line breaks aside.
runs_the_readme_command() {
  local test_command readme_command
  test_command=$(sed -n 's/^Test-Command: //p' "$1" | tr -s ' ')
  readme_command=$(tr -s '\n ' ' ' <"$2" | sed 's/ $//')
  if [ -z "$test_command" ] || [ "$test_command" != "$readme_command" ]; then
    printf '%s runs:\n  %s\nwhere the README gives:\n  %s\n' "$1" "$test_command" "$readme_command" >&2
    return 1
  fi
  echo "$1 runs the README's command: $readme_command"
}

control_runs_the_readme_command() {
  readme_blocks README.md "Installing and removing" "$scratch/install"
  must_pass "the tree's autopkgtest" runs_the_readme_command packaging/debian/tests/control "$scratch/install/5"
  sed 's/--preset installed --parallel/--preset release --parallel/' packaging/debian/tests/control \
    >"$scratch/tests-control"
  must_fail "an autopkgtest that tests the build tree" 'where the README gives' \
    runs_the_readme_command "$scratch/tests-control" "$scratch/install/5"
}

# blocks_are DIR N WHAT: README blocks 1 to N, no more and no fewer, are
# in directory DIR, as readme_blocks leaves them; WHAT says which they are.
blocks_are() {
  local blocks
  blocks=$(find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort -n)
  [ "$blocks" = "$(seq "$2")" ] ||
    { echo "the README should have $2 blocks here, $3; it has $(grep -c . <<<"$blocks")" >&2; return 1; }
}

control_blocks_are() {
  readme_blocks README.md "Building and testing" "$scratch/build-blocks"
  must_pass "the README's building and testing" blocks_are "$scratch/build-blocks" 2 "building, then the tests"
  must_fail "the README's building and testing, taken for three blocks" 'should have 3 blocks here.* it has 2$' \
    blocks_are "$scratch/build-blocks" 3 "building, running, the tests"
}

# tests_program BUILD PROGRAM: the tests of build directory BUILD run
# PROGRAM, the CALIBRATION_TEST_PROGRAM of its cache.
tests_program() {
  local tested
  tested=$(sed -n 's/^CALIBRATION_TEST_PROGRAM:[A-Z]*=//p' "$1/CMakeCache.txt")
  [ -n "$tested" ] || tested="the build tree's program"
  [ "$tested" = "$2" ] || { echo "the tests of $1 test $tested, not $2" >&2; return 1; }
}

control_tests_program() {
  mkdir -p "$scratch/tested"
  echo 'CALIBRATION_TEST_PROGRAM:FILEPATH=/usr/local/bin/calibration' >"$scratch/tested/CMakeCache.txt"
  must_fail "a build that tests another program than /usr/bin/calibration" \
    'test /usr/local/bin/calibration, not /usr/bin/calibration$' tests_program "$scratch/tested" /usr/bin/calibration
  echo 'CALIBRATION_TEST_PROGRAM:FILEPATH=' >"$scratch/tested/CMakeCache.txt"
  must_fail "a build that tests its own program" "test the build tree's program, not /usr/bin/calibration" \
    tests_program "$scratch/tested" /usr/bin/calibration
}

# --- The packages.

# same_packages ONE OTHER: packages ONE and OTHER, two files, are the
# same, byte for byte.
same_packages() {
  [ "$(realpath "$1")" != "$(realpath "$2")" ] || { echo "$1 and $2 are one package, not two" >&2; return 1; }
  cmp "$1" "$2" || { echo "the packages differ" >&2; return 1; }
  echo "identical: $(basename "$1")"
}

control_same_packages() {
  echo one >"$scratch/one.deb"
  echo two >"$scratch/two.deb"
  must_fail "two packages that differ" $'the packages differ\n!identical' \
    same_packages "$scratch/one.deb" "$scratch/two.deb"
  must_fail "one package compared with itself" 'one package, not two' \
    same_packages "$scratch/one.deb" "$scratch/one.deb"
}

# build_id PROGRAM: the GNU build ID of PROGRAM, which stripping keeps.
build_id() {
  LC_ALL=C readelf -n "$1" | sed -n 's/^ *Build ID: //p' | grep . || { echo "$1 has no build ID" >&2; return 1; }
}

control_build_id() {
  echo 'int main() { return 0; }' | g++ -Wl,--build-id=none -x c++ -o "$scratch/program" -
  must_fail "a program linked without a build ID" 'has no build ID' build_id "$scratch/program"
}

# same_program ONE OTHER: programs ONE and OTHER come from one link: the
# same build ID.
same_program() {
  local one two
  one=$(build_id "$1") && two=$(build_id "$2") || return 1
  [ "$one" = "$two" ] || { echo "$1 is not the program $2 is: build IDs $one and $two" >&2; return 1; }
  echo "$1 is the program $2 is, build ID $one"
}

control_same_program() {
  echo 'int main() { return 0; }' | g++ -x c++ -o "$scratch/program" -
  cp "$scratch/program" "$scratch/stripped"
  strip --strip-all "$scratch/stripped"
  must_pass "a program and its stripped copy" same_program "$scratch/stripped" "$scratch/program"
  must_fail "two programs" 'is not the program' same_program "$scratch/stripped" "$(type -P ls)"
}

# blhc_accepts LOG [COMMAND...]: blhc --all, run through COMMAND (such as
# run_in ROOT) where one is given, accepts build log LOG.
blhc_accepts() {
  local log=$1
  shift
  "$@" blhc --all "$log" || { echo "blhc --all rejects the build log $log" >&2; return 1; }
  echo "blhc --all accepts $log"
}

control_blhc_accepts() {
  printf '%s\n' 'dpkg-buildpackage: info: source package calibration' \
    ' g++ -g -O2 -c src/calibration.cpp -o calibration.o' ' g++ -g -O2 calibration.o -o calibration' \
    >"$scratch/unhardened.log"
  must_fail "a build log whose compile and link lines lack the hardening flags" 'CXXFLAGS missing' \
    blhc_accepts "$scratch/unhardened.log"
}

# without_program ROOT NAME: the Debian root ROOT has no program NAME in
# the directories of its PATH.
without_program() {
  local dir
  for dir in usr/local/sbin usr/local/bin usr/sbin usr/bin sbin bin; do
    [ ! -e "$1/$dir/$2" ] || { echo "the root $1 has $2, as /$dir/$2" >&2; return 1; }
  done
}

control_without_program() {
  mkdir -p "$scratch/root/usr/bin"
  touch "$scratch/root/usr/bin/fakeroot"
  must_fail "a root with fakeroot" 'has fakeroot, as /usr/bin/fakeroot$' without_program "$scratch/root" fakeroot
}

# --- Lint.

# formatted FILE...: each FILE is as clang-format, with the .clang-format
# above it, would write it.
formatted() {
  clang-format --dry-run --Werror "$@" || { echo "clang-format would change these files" >&2; return 1; }
}

control_formatted() {
  cp .clang-format "$scratch/"
  { cat src/report.cpp; echo 'int  misformatted ;'; } >"$scratch/misformatted.cpp"
  must_fail "a source file with a misformatted line" 'clang-format would change' formatted "$scratch/misformatted.cpp"
}

# tidy BUILD FILE...: clang-tidy, with the compile commands of build
# directory BUILD and the .clang-tidy above each FILE, finds nothing in
# them; only its findings are shown.
tidy() {
  local build=$1
  shift
  # Findings go to standard output. Standard error gets, besides errors, a
  # count of the warnings in system headers that the header filter drops.
  printf '%s\n' "$@" | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet \
    2> >(grep -vE '^[0-9]+ warnings? generated\.$' >&2) ||
    { echo "clang-tidy finds faults" >&2; return 1; }
}

# A finding of the tree's .clang-tidy: a null pointer written as NULL.
control_tidy() {
  cp .clang-tidy "$scratch/"
  printf '%s\n' '#include <cstddef>' 'int main() { const int *pointer = NULL; return pointer != nullptr; }' \
    >"$scratch/finding.cpp"
  printf '[{"directory": "%s", "file": "%s", "command": "clang++ -std=c++17 -c %s"}]\n' \
    "$scratch" "$scratch/finding.cpp" "$scratch/finding.cpp" >"$scratch/compile_commands.json"
  must_fail "a source file that writes a null pointer as NULL" 'modernize-use-nullptr' \
    tidy "$scratch" "$scratch/finding.cpp"
}

# For shellchecked FILE...: shellcheck finds nothing in the shell files FILE.
shellchecked() {
  shellcheck "$@" || { echo "shellcheck finds faults" >&2; return 1; }
}

control_shellchecked() {
  printf '#!/usr/bin/env bash\nrm -rf $1/*\n' >"$scratch/unquoted"
  must_fail "a script that leaves a path unquoted" $'SC2086\nshellcheck finds faults' shellchecked "$scratch/unquoted"
}

# --- Warnings as errors.

# warnings_are_errors PRESET: the warning probe, built as preset PRESET
# builds, stops at the warning it was written to raise, as an error.
warnings_are_errors() {
  local log=$scratch/probe-$1.log
  if cmake --build --preset "$1" --target warning_probe >"$log" 2>&1; then
    cat "$log"
    echo "preset $1: a warning did not stop the build" >&2
    return 1
  fi
  lines_hold "$log" stopped_by_shadow || { cat "$log"; return 1; }
  echo "preset $1: a warning stops the build"
}

# The probe as the native preset builds it; a cmake that builds anything,
# and one that stops at another error.
control_warnings_are_errors() {
  cmake --preset native >/dev/null
  must_pass "the native preset, whose probe stops at its warning" warnings_are_errors native
  mkdir -p "$scratch/builds-anything" "$scratch/stops-elsewhere"
  printf '#!/bin/sh\nexit 0\n' >"$scratch/builds-anything/cmake"
  printf '#!/bin/sh\necho "probe.cpp:1:1: fatal error: no-such-header.h: No such file or directory"\nexit 1\n' \
    >"$scratch/stops-elsewhere/cmake"
  chmod +x "$scratch/builds-anything/cmake" "$scratch/stops-elsewhere/cmake"
  must_fail "a preset whose probe builds" 'a warning did not stop the build' \
    PATH="$scratch/builds-anything:$PATH" warnings_are_errors native
  must_fail "a preset whose probe stops at another error" 'did not stop at its -Wshadow warning' \
    PATH="$scratch/stops-elsewhere:$PATH" warnings_are_errors native
}

# --- The test scripts and the scripts that the stages run, each fed a
# known-bad input.

# Programs built without what the test checks: the distributor's flags come
# after the project's and win, as -fstack-protector and -fcf-protection=none
# do here; and one that asked hardening-check's three of it away (unchecked
# calls, writable relocations, lazy binding), each a failure of its own.
control_hardening_test() {
  local flags build
  for flags in -fstack-protector -fcf-protection=none -fno-stack-clash-protection \
    "-U_FORTIFY_SOURCE -Wl,-z,norelro -Wl,-z,lazy"; do
    build=$scratch/build${flags%% *}
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=${flags%%-Wl*}" \
      "-DCMAKE_EXE_LINKER_FLAGS=${flags#-U_FORTIFY_SOURCE}" >/dev/null
    cmake --build "$build" --parallel "$(nproc)" --target calibration hardening_probe >/dev/null
  done
  must_fail "a program with unchecked calls, writable relocations and lazy binding" \
    $'Fortify Source functions: no, only unprotected functions found!$\nRead-only relocations: no, not found!$\nImmediate binding: no, not found!$' \
    ctest --test-dir "$scratch/build-U_FORTIFY_SOURCE" -R '^hardening$' --output-on-failure
  must_fail "a build whose guarded function has no canary (-fstack-protector)" 'canary_probe has no stack canary' \
    ctest --test-dir "$scratch/build-fstack-protector" -R '^hardening$' --output-on-failure
  must_fail "a program whose main has no landing pad (-fcf-protection=none)" 'main does not begin with endbr64' \
    ctest --test-dir "$scratch/build-fcf-protection=none" -R '^hardening$' --output-on-failure
  must_fail "a build without stack clash protection (-fno-stack-clash-protection)" \
    'stack_clash_probe has no stack clash protection' \
    ctest --test-dir "$scratch/build-fno-stack-clash-protection" -R '^hardening$' --output-on-failure
  build=$scratch/build-fstack-protector
  must_fail "a build whose objects do not define the guarded function" 'no object defines canary_probe' \
    bash tests/artifacts/hardening_test.sh nm objdump x86_64 yes yes "$build/src/calibration" "$build/src/calibration" \
    canary_probe "$(find "$build/src" -name 'calibration.cpp.o')"
  # A distributor's flags that warn of themselves, a fortify level on top
  # of another and a warning for C only, still find control-flow protection.
  must_pass "a configuration whose flags set _FORTIFY_SOURCE twice and warn for C only" \
    cmake -S . -B "$scratch/build-warning-flags" -DBUILD_TESTING=OFF \
    "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -D_FORTIFY_SOURCE=3 -Wstrict-prototypes"
}

# An x86 object and program, taken for an arm64 build's.
control_branch_protection_test() {
  echo 'int main() { return 0; }' >"$scratch/main.cpp"
  g++ -c -o "$scratch/main.o" "$scratch/main.cpp"
  g++ -o "$scratch/main" "$scratch/main.o"
  must_fail "an x86 object taken for an arm64 build's" 'carries no branch protection note' \
    bash tests/artifacts/branch_protection_test.sh readelf objdump "$scratch/main" "$scratch/main.o"
}

# A 32-bit program that multiplies with SSE2 as well as on the x87, and a
# 64-bit one, which multiplies with SSE2 alone.
control_x87_test() {
  printf '%s\n' 'double twice(double x) { return x * 3.0; }' 'long double more(long double x) { return x * 3.0L; }' \
    'int main(int argc, char **) { return int(twice(argc) + more(argc)); }' >"$scratch/sse2.cpp"
  g++ -m32 -O2 -msse2 -mfpmath=sse -o "$scratch/sse2-32" "$scratch/sse2.cpp"
  sed '/long double/d; s/ + more(argc)//' "$scratch/sse2.cpp" >"$scratch/double.cpp"
  g++ -O2 -o "$scratch/sse2-64" "$scratch/double.cpp"
  must_fail "a 32-bit program built with -msse2 -mfpmath=sse" 'computes with SSE2' \
    bash tests/artifacts/x87_test.sh objdump "$scratch/sse2-32"
  must_fail "a 64-bit program" 'does not multiply on the x87' bash tests/artifacts/x87_test.sh objdump "$scratch/sse2-64"
}

# 32-bit programs built without 64-bit time, each calling one 32-bit function.
control_time64_test() {
  local call
  for call in time fstat; do
    g++ -m32 "-DCONTROL_CALLS_${call^^}" -o "$scratch/$call-32" .ci/controls/time32.cpp
    must_fail "a 32-bit program that calls the 32-bit $call" "^$call(64)?@" \
      bash tests/artifacts/time64_test.sh readelf "$scratch/$call-32"
  done
}

# A cmake that installs the program alone, and a cpack that makes no package.
control_install_test() {
  printf '%s\n' '#!/bin/sh' 'mkdir -p "$4/bin" && cp /bin/true "$4/bin/calibration"' >"$scratch/cmake"
  chmod +x "$scratch/cmake"
  must_fail "an install without the manual page" 'expected:' \
    bash tests/artifacts/install_test.sh "$scratch/cmake" "$scratch" man/calibration.1.in
}

control_package_test() {
  printf '%s\n' '#!/bin/sh' 'mkdir -p "$4"' >"$scratch/cpack"
  chmod +x "$scratch/cpack"
  must_fail "a cpack that makes no package" 'no package calibration_9\.9\.9_' \
    bash tests/artifacts/package_test.sh "$scratch/cpack" . "$scratch" 9.9.9 "$(type -P true)" ""
}

# The page of the tree, one citing a page that does not exist, the page
# taken for another version's; for an installed copy, no page, and another
# page than the build's; and the tool it needs missing, where every test
# must run, and where it may be skipped.
control_manual_page_test() {
  local page release
  cmake -S . -B "$scratch/build" -DBUILD_TESTING=OFF >/dev/null
  page=$scratch/build/man/calibration.1
  release="calibration $(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)"
  must_pass "the manual page of the tree" bash tests/artifacts/manual_page_test.sh "$page" "$release"
  sed 's/^\.Sh DESCRIPTION$/&\n.Xr no-such-page 3/' "$page" >"$scratch/cites-nothing.1"
  must_fail "a page that cites no-such-page(3)" 'refers to no-such-page\(3\), which does not exist' \
    bash tests/artifacts/manual_page_test.sh "$scratch/cites-nothing.1" "$release"
  must_fail "the page taken for another version's" 'the footer names no "calibration 9\.9\.9"' \
    bash tests/artifacts/manual_page_test.sh "$page" "calibration 9.9.9"
  must_fail "an installed copy without its manual page" 'man finds no calibration\(1\)' \
    MANPATH="$scratch/no-pages:" bash tests/artifacts/manual_page_test.sh installed "$release" "$page"
  mkdir -p "$scratch/pages/man1" "$scratch/no-mandoc"
  find /usr/bin /bin -maxdepth 1 -type f -perm -u+x ! -name mandoc ! -name man \
    -exec ln -sf -t "$scratch/no-mandoc" {} +
  sed '$ s/$/ changed/' "$page" | gzip >"$scratch/pages/man1/calibration.1.gz"
  must_fail "an installed page that is not the build's" "the page man finds, .*, is not the build's page" \
    MANPATH="$scratch/pages:" bash tests/artifacts/manual_page_test.sh installed "$release" "$page"
  must_fail "a missing tool, where every test must run" 'every test must run here.*it needs mandoc man' \
    CALIBRATION_REQUIRE_ALL_TESTS=1 PATH="$scratch/no-mandoc" bash tests/artifacts/manual_page_test.sh "$page" "$release"
  must_pass "a missing tool, skipped (77) elsewhere" env -u CALIBRATION_REQUIRE_ALL_TESTS PATH="$scratch/no-mandoc" \
    "$(type -P bash)" -c '"$0" "$@"; (($? == 77))' bash tests/artifacts/manual_page_test.sh "$page" "$release"
}

# The tree's notes, no version at all, NEWS naming no version, and each of
# the three naming another version newest.
control_release_notes_test() {
  local version notes
  version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)
  must_pass "the release notes of the tree, at the project's version $version" \
    bash tests/release_notes_test.sh . "$version"
  must_fail "no version at all" 'names [0-9.]+ newest, not the project.s $' bash tests/release_notes_test.sh . ""
  mkdir -p "$scratch/notes/packaging/debian"
  for notes in NEWS packaging/changelog packaging/debian/changelog; do
    cp NEWS "$scratch/notes/NEWS"
    cp packaging/changelog "$scratch/notes/packaging/changelog"
    cp packaging/debian/changelog "$scratch/notes/packaging/debian/changelog"
    # The version where the notes head their newest release with it.
    sed -i -e "0,/^calibration $version, /s//calibration 9.9.9, /" -e "1s/^calibration ($version/calibration (9.9.9/" \
      "$scratch/notes/$notes"
    must_fail "$notes naming 9.9.9 newest" "^$notes names 9\.9\.9 newest" \
      bash tests/release_notes_test.sh "$scratch/notes" "$version"
  done
  sed -i '/^calibration [0-9]/d' "$scratch/notes/NEWS"
  must_fail "NEWS naming no version" "^NEWS names  newest, not the project's $version\$" \
    bash tests/release_notes_test.sh "$scratch/notes" "$version"
}

# .ci/build_and_test on a tree of presets whose ctest ends in each way that
# must not pass for a test run; and on this tree, testing a program that
# does nothing, whose tests must fail without waiting for a timeout.
control_build_and_test() {
  local suite=$scratch/suite copy=$scratch/tree
  cp -r .ci/controls/suite "$suite"
  must_pass "a ctest whose every test passed" .ci/build_and_test -C "$suite" passing 1
  must_pass "the JUnit file that it leaves, which is its run's" ctest_passed ctest 0 "$suite/build/passing/junit.xml"
  must_fail "a ctest ended by a signal" 'ended by signal TERM$' .ci/build_and_test -C "$suite" killed 1
  must_fail "a ctest with a failing test" 'failed \(exit 8\)$' .ci/build_and_test -C "$suite" failing 1
  must_fail "a preset that selects no test" 'ctest lists no test' .ci/build_and_test -C "$suite" empty 1
  must_fail "a preset whose warnings are errors, where the warning probe builds" \
    'preset strict: a warning did not stop the build' .ci/build_and_test -C "$suite" strict 1
  must_fail "a ctest with a skipped test" 'did not run and pass: skips \(notrun\)$' \
    .ci/build_and_test -C "$suite" skipping 1
  must_fail "a test that cannot run here, where every test must" 'every test must run here' \
    .ci/build_and_test -C "$suite" cannot-run 1 "-DCALIBRATION_TESTS_DIR=$PWD/tests"
  must_pass "a test that cannot run here, skipped elsewhere" env -u CALIBRATION_REQUIRE_ALL_TESTS \
    bash -c '"$1" | grep -q "\[  SKIPPED \]"' - "$suite/build/cannot-run/cannot_run_here"
  mkdir "$suite/tests"
  printf 'TEST(Model, One)\n{\n}\n' >"$suite/tests/model_test.cpp"
  printf 'Model.*\n' >"$suite/tests/emulated_tests.txt"
  must_fail "a test that the test program lists and the tree does not register" \
    'lists these tests of itself, but these are not: Model\.Two$' .ci/build_and_test -C "$suite" shrunk 1
  must_fail "a test that an emulated build's program lists through its emulator, unregistered" \
    'lists these tests of itself, but these are not: Model\.Two$' .ci/build_and_test -C "$suite" shrunk-emulated 1
  must_pass "a test program that has every test of the tree's sources" .ci/build_and_test -C "$suite" listed 1
  printf 'TEST_P(Rows, Two)\n{\n}\n' >"$suite/tests/rows_test.cpp"
  must_fail "a test program built without a test source of the tree" 'rows_test.cpp: Rows.Two; $' \
    .ci/build_and_test -C "$suite" listed 1
  rm "$suite/tests/rows_test.cpp"
  touch "$suite/tests/orphan_test.sh"
  must_fail "a test script that the tree does not register" 'registers no test that runs orphan_test.sh$' \
    .ci/build_and_test -C "$suite" passing 1

  mkdir "$copy"
  git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$copy"
  printf '#!/bin/sh\nexit 0\n' >"$scratch/does-nothing"
  chmod +x "$scratch/does-nothing"
  must_fail "the tests of a program that does nothing" $'ctest --preset installed: failed \\(exit 8\\)$\n!\\*\\*\\*Timeout' \
    .ci/build_and_test -C "$copy" installed "$(nproc)" "-DCALIBRATION_TEST_PROGRAM=$scratch/does-nothing" \
    -DDART_TESTING_TIMEOUT=300
}

# The documents of a copy of the tree, broken one way at a time: a link to
# no file, to no heading, a command that CI does not run or names only in a
# comment, an install line short of a package, and a table of stages that
# lacks one, has them out of order, or says another purpose than the
# makefile's. Each row is a file, how it changes and the reason the check
# must give, apart by " % "; a row whose reason is "+" is kept for the row
# after it.
control_docs() {
  local copy=$scratch/tree file change reason kept=()
  mkdir "$copy"
  git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$copy"
  must_pass "the documents of the tree" .ci/docs "$copy"
  while IFS=$'\t' read -r file change reason; do
    case $change in
      append:*) printf '%b' "${change#append:}" >>"$copy/$file" ;;
      *) sed -i -e "$change" "$copy/$file" ;;
    esac
    kept+=("$file")
    [ "$reason" != + ] || continue
    must_fail "${kept[*]} changed, the last by $change" "$reason" .ci/docs "$copy"
    for file in "${kept[@]}"; do cp "$file" "$copy/$file"; done
    kept=()
  done < <(sed 's/ % /\t/g' <<'EOF_ROWS'
README.md % s/(HACKING\.md)/(HACKNG.md)/ % the link to HACKNG.md leads to no file
HACKING.md % s/(README\.md)/(READ.md)/ % HACKING.md: the link to READ.md leads to no file
README.md % s/(HACKING\.md#the-benchmark)/(HACKING.md#the-benchmarks)/ % the link to HACKING.md#the-benchmarks leads to no heading
HACKING.md % append:\nRun this:\n\n    .ci/no-such-gate\n % `.ci/no-such-gate` is not a command that CI runs
HACKING.md % append:\nRun this:\n\n    .ci/no-such-gate\n % +
.ci/run % append:# .ci/no-such-gate\n % `.ci/no-such-gate` is not a command that CI runs
HACKING.md % append:\nRun this:\n\n    .ci/run no-such-stage\n % `.ci/run no-such-stage` makes no stage of .ci/Makefile
HACKING.md % /^    apt-get update \&\& apt-get install -y /s/ blhc// % ^> blhc$
.ci/Makefile % $!N;/\nlint:/s/^[^\n]*\n//;P;D % its table of stages is not .ci/Makefile's
HACKING.md % /^| `lint` |/d % its table of stages is not .ci/Makefile's
HACKING.md % /^| `lint` |/{h;d};/^| `docs` |/G % its table of stages is not .ci/Makefile's
.ci/Makefile % $!N;s/^# [^\n]*\nlint:/# clang-tidy alone finds nothing\nlint:/;P;D % ^> lint	clang-tidy alone finds nothing$
EOF_ROWS
  )
}

# .ci/root/installed, where calibration or its page is not where it is
# said to be, and where another maintainer's package is installed.
control_installed() {
  local maintainer
  mkdir -p "$scratch/installed/bin" "$scratch/installed/man/man1" "$scratch/other/man/man1" "$scratch/stubs"
  printf '#!/bin/sh\n' >"$scratch/installed/bin/calibration"
  echo page | gzip >"$scratch/installed/man/man1/calibration.1.gz"
  echo page | gzip >"$scratch/other/man/man1/calibration.1.gz"
  printf '#!/bin/sh\nprintf "Someone Else <else@example.org>"\n' >"$scratch/stubs/dpkg-query"
  chmod +x "$scratch/installed/bin/calibration" "$scratch/stubs/dpkg-query"
  maintainer=$(sed -n 's/^Maintainer: //p' packaging/debian/control)
  must_pass "calibration and its page where they are said to be" \
    PATH="$scratch/installed/bin:$PATH" MANPATH="$scratch/installed/man" .ci/root/installed \
    "$scratch/installed/bin/calibration" "$scratch/installed/man/man1/calibration.1.gz"
  must_fail "calibration taken for installed where it is not" 'calibration on PATH is not /nowhere/bin/calibration' \
    PATH="$scratch/installed/bin:$PATH" MANPATH="$scratch/installed/man" .ci/root/installed \
    /nowhere/bin/calibration "$scratch/installed/man/man1/calibration.1.gz"
  must_fail "a page taken for the one man finds, where man finds another" 'man calibration does not find' \
    PATH="$scratch/installed/bin:$PATH" MANPATH="$scratch/other/man" .ci/root/installed \
    "$scratch/installed/bin/calibration" "$scratch/installed/man/man1/calibration.1.gz"
  must_fail "a package taken for the project's, where another maintainer's is installed" \
    "the package's maintainer is not $maintainer" \
    PATH="$scratch/stubs:$scratch/installed/bin:$PATH" MANPATH="$scratch/installed/man" .ci/root/installed \
    "$scratch/installed/bin/calibration" "$scratch/installed/man/man1/calibration.1.gz" "$maintainer"
  must_fail "calibration taken for removed where one is still on PATH" 'calibration is still installed' \
    PATH="$scratch/installed/bin:$PATH" MANPATH="$scratch/installed/man" .ci/root/installed none
  must_fail "calibration taken for removed where man still finds its page" 'man still finds its manual page' \
    MANPATH="$scratch/other/man" .ci/root/installed none
}

# The benchmark with budgets the program is over: a peak of 2 MiB, below
# every peak measured but not a thousandth of it (a check that scaled
# either side by 1024 would pass it), and no growth at all, below zero.
control_measure() {
  must_fail "bench/measure with a peak budget of 2 MiB and a growth budget below zero" \
    $'over its budget of memory\nmemory grows with the samples' \
    CALIBRATION_BENCH_PEAK_BUDGET_KIB=2048 CALIBRATION_BENCH_GROWTH_BUDGET_KIB=-1 bench/measure 1
}
