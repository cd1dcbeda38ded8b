# The checks that the gates make, each with its negative control beside
# it: sourced by .ci/run, .ci/build_and_test, .ci/cross_architectures,
# .ci/debian_package, .ci/fresh_root and .ci/controls/run; sourcing it
# defines functions and nothing else. The control of a check, control_NAME
# (or one control for a family of checks, named after the first),
# feeds it a known-bad input that it must fail on, saying why, with
# must_fail and must_pass; .ci/controls/run runs every control here, each
# to its end, and fails for a check that none reaches. What the gates run
# is what the controls prove can fail. The checks that write files put them
# in $scratch, a directory of the caller's; any one control runs alone:
#   bash -c '. .ci/checks.sh && scratch=$(mktemp -d) && control_gate'

# --- The controls' own tools, which control_must_fail proves can fail.
# must_fail WHAT REASON COMMAND...: COMMAND, in a subshell, fails, and says
# REASON (an extended regular expression) in what it prints. Its exit
# status and its reason are checked apart: a command that says the reason
# and passes does not fail.
must_fail() {
  local what=$1 reason=$2 status=0
  shift 2
  ("$@") >"$scratch/control.log" 2>&1 || status=$?
  if ((status == 0)); then
    cat "$scratch/control.log"
    echo "CONTROL FAILED: $what passed" >&2
    exit 1
  fi
  if ! grep -qE -- "$reason" "$scratch/control.log"; then
    cat "$scratch/control.log"
    echo "CONTROL FAILED: $what failed, but did not say /$reason/" >&2
    exit 1
  fi
  echo "fails as it must: $what"
}

# must_pass WHAT COMMAND...: the same input made good passes, so that the
# control's failure is the check's.
must_pass() {
  local what=$1
  shift
  ("$@") >"$scratch/control.log" 2>&1 || { cat "$scratch/control.log"; echo "CONTROL FAILED: $what failed" >&2; exit 1; }
  echo "passes as it must: $what"
}

# self_fed OUTCOME MESSAGE COMMAND...: COMMAND, a must_fail or must_pass fed
# a known input, ends as OUTCOME says ("fails" or "passes") and prints
# MESSAGE (a fixed string).
self_fed() {
  local outcome=$1 message=$2 status=0 ended=passes
  shift 2
  ("$@") >"$scratch/self-fed.log" 2>&1 || status=$?
  ((status == 0)) || ended=fails
  if [ "$ended" != "$outcome" ] || ! grep -qF -- "$message" "$scratch/self-fed.log"; then
    cat "$scratch/self-fed.log"
    echo "CONTROL FAILED: $1 \"$2\" $ended, where it must $outcome${message:+ saying \"$message\"}" >&2
    exit 1
  fi
}

# must_fail fed each branch alone: a command that says the reason but
# passes, one that fails without saying it, one that fails saying it; and
# must_pass fed one that fails and one that passes.
control_must_fail() {
  self_fed fails 'CONTROL FAILED: a command that says the reason and passes passed' \
    must_fail "a command that says the reason and passes" 'the reason' echo 'the reason'
  self_fed fails 'CONTROL FAILED: a command that fails saying another failed, but did not say /the reason/' \
    must_fail "a command that fails saying another" 'the reason' sh -c 'echo another; exit 1'
  self_fed passes 'fails as it must: a command that fails saying the reason' \
    must_fail "a command that fails saying the reason" 'the reason' sh -c 'echo the reason; exit 1'
  self_fed fails 'CONTROL FAILED: a command that fails failed' must_pass "a command that fails" false
  self_fed passes 'passes as it must: a command that passes' must_pass "a command that passes" true
  echo "must_fail and must_pass fail as they must"
}

# defined_functions FILE: the names of the functions that shell library FILE
# defines (NAME() { at the start of a line), in order.
defined_functions() {
  sed -nE 's/^([A-Za-z_][A-Za-z0-9_]*)\(\) \{.*$/\1/p' "$1"
}

# function_text FILE NAME...: the text of each function NAME of FILE, from
# its first line to its closing brace at the start of a line.
function_text() {
  local file=$1
  shift
  awk 'FNR == 1 { for (i = 2; i < ARGC; i++) wanted[ARGV[i]] = 1; ARGC = 2 }
    match($0, /^[A-Za-z_][A-Za-z0-9_]*\(\) \{/) { name = substr($0, 1, index($0, "(") - 1); inside = (name in wanted) }
    inside { print } /^\}/ { inside = 0 }' "$file" "$@"
}

# every_check_reached LIBRARY FILE...: each function of shell library
# LIBRARY that is not a control (control_NAME) is named, as a whole word,
# by the text of a control, of a FILE (the scripts that the controls run)
# or of a function so named, in turn; if not, the ones none reaches are
# named. A library without a function to reach fails too.
every_check_reached() {
  local library=$1 functions reached function added=1 uncontrolled=()
  shift
  functions=$(defined_functions "$library" | grep -v '^control_') ||
    { echo "$library defines no function for a control to reach" >&2; return 1; }
  reached=$(function_text "$library" $(defined_functions "$library" | grep '^control_'); cat "$@")
  local -A taken=()
  while ((added)); do
    added=0
    for function in $functions; do
      if [ -z "${taken[$function]:-}" ] && grep -qw -- "$function" <<<"$reached"; then
        taken[$function]=1 added=1
        reached+=$'\n'$(function_text "$library" "$function")
      fi
    done
  done
  for function in $functions; do
    [ -n "${taken[$function]:-}" ] || uncontrolled+=("$function")
  done
  ((${#uncontrolled[@]} == 0)) || { echo "no control reaches ${uncontrolled[*]}" >&2; return 1; }
  echo "a control reaches each of the $(wc -w <<<"$functions") functions of $library"
}

# every_script_controlled CONTROLS SCRIPT...: each test SCRIPT is named, by
# its path, in file CONTROLS, the text of the controls; if not, the ones
# that no control runs are named.
every_script_controlled() {
  local controls=$1 script unnamed=()
  shift
  (($# > 0)) || { echo "no test script to control" >&2; return 1; }
  for script; do
    grep -qE -- "(^|[^A-Za-z0-9_./-])${script//./\\.}([^A-Za-z0-9_./-]|$)" "$controls" || unnamed+=("$script")
  done
  ((${#unnamed[@]} == 0)) || { echo "no control runs ${unnamed[*]}" >&2; return 1; }
  echo "a control runs each of the $# test scripts"
}

# A library whose one check is reached only through another, and one with
# a check that a control names only inside a longer word, and one never
# named; test scripts, one of them unnamed or named only inside a longer path.
control_every_check_reached() {
  local library=$scratch/library.sh
  printf '%s\n' 'control_first() { must_fail "the first" reason first "$stubs"; }' 'first() { helper; }' \
    'helper() { :; }' 'stub() { :; }' 'orphan() { :; }' >"$library"
  must_fail "a library with a check named only inside a longer word, and one named nowhere" \
    'no control reaches stub orphan$' every_check_reached "$library"
  printf 'stub\n# orphan\n' >"$scratch/controls.txt"
  must_pass "a library whose every check a control or a script reaches, one through another" \
    every_check_reached "$library" "$scratch/controls.txt"
  printf 'control_first() { :; }\n' >"$library"
  must_fail "a library with controls alone" 'defines no function for a control to reach' \
    every_check_reached "$library"
  printf 'bash tests/one_test.sh\nbash tests/artifacts/two_test.sh.orig\n' >"$scratch/controls.txt"
  must_fail "a test script named only inside a longer path" 'no control runs tests/two_test.sh$' \
    every_script_controlled "$scratch/controls.txt" tests/one_test.sh tests/two_test.sh
  must_fail "no test script at all" 'no test script to control' every_script_controlled "$scratch/controls.txt"
}

# --- The gates themselves: each gate's name, wall time and CPU time (user +
# system, of every process it started), in gate_rows, for the table at the
# end.
# The CPU seconds of a shell's children so far, from what its `times`
# wrote to file $1 ($scratch/times by default); `times` must run in that
# shell itself, not in a command substitution's.
children_cpu() {
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.1f\n", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' \
    "${1:-$scratch/times}"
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

control_gate() {
  must_fail "gate(), a job that fails" '=== FAILED: a failing job' \
    bash -c '. .ci/checks.sh; scratch=$1; gate "a failing job" false; echo "went on after a failed gate"' - "$scratch"
}

# beside ID COMMAND...: starts COMMAND (a program or a function) in the
# background, for a stage that needs nothing of the gates that run
# meanwhile and fills the moments they leave a processor idle. It runs in a
# process group of its own (group ID in $scratch/beside-ID/group, for
# stop_beside), and not as this shell's child, so that its CPU time is not
# counted in the gate it happens to end in; its output waits in
# $scratch/beside-ID until joined takes it.
beside() {
  local dir=$scratch/beside-$1
  shift
  mkdir "$dir"
  date +%s.%N >"$dir/started"
  (
    set -m
    (
      set +m
      status=0
      "$@" >"$dir/output" 2>&1 &
      wait "$!" || status=$?
      times >"$dir/times"
      date +%s.%N >"$dir/ended"
      echo "$status" >"$dir/status"
    ) &
    echo "$!" >"$dir/group"
  )
}

# joined ID NAME: waits for stage ID, started by beside, prints its output
# under NAME and adds its row (its wall time from its start to its end), as
# gate does; on failure names it and stops.
joined() {
  local dir=$scratch/beside-$1 name=$2 status ended cpu
  printf '\n=== %s\n' "$name"
  while [ ! -e "$dir/status" ] && kill -0 "$(cat "$dir/group")" 2>/dev/null; do sleep 1; done
  status=$(cat "$dir/status" 2>/dev/null || echo "none: it was ended")
  ended=$(cat "$dir/ended" 2>/dev/null || date +%s.%N)
  cpu=$(children_cpu "$dir/times" 2>/dev/null || echo 0)
  cat "$dir/output"
  gate_rows+=("$(awk -v name="$name" -v wall="$ended" -v started="$(cat "$dir/started")" -v cpu="$cpu" \
    'BEGIN { printf "%-100s %9.1f %9.1f", substr(name, 1, 100), wall - started, cpu }')")
  if [ "$status" != 0 ]; then
    print_times
    printf '\n=== FAILED: %s (exit %s)\n' "$name" "$status"
    exit 1
  fi
}

# every_stage_joined SCRIPT: each stage that SCRIPT starts beside the gates
# (a line "beside ID ...") is joined there (a line "joined ID ..."), so that
# its failure fails the run; if not, the ones never joined are named.
every_stage_joined() {
  local started unjoined
  started=$(sed -nE 's/^[[:space:]]*beside[[:space:]]+([^[:space:]]+).*/\1/p' "$1" | sort -u)
  [ -n "$started" ] || { echo "$1 starts no stage beside its gates" >&2; return 1; }
  unjoined=$(comm -23 <(echo "$started") \
    <(sed -nE 's/^[[:space:]]*joined[[:space:]]+([^[:space:]]+).*/\1/p' "$1" | sort -u))
  [ -z "$unjoined" ] || { echo "$1 never joins the stages it starts beside the gates: $unjoined" >&2; return 1; }
  echo "$1 joins each of the $(wc -l <<<"$started") stages it starts beside the gates"
}

control_every_stage_joined() {
  must_pass "the tree's .ci/run" every_stage_joined .ci/run
  sed '/^joined fresh /s/^/# /' .ci/run >"$scratch/run-unjoined"
  must_fail "a .ci/run whose fresh roots are joined only in a comment" 'never joins .*: fresh$' \
    every_stage_joined "$scratch/run-unjoined"
  grep -v '^beside ' .ci/run >"$scratch/run-alone"
  must_fail "a script that starts nothing beside" 'starts no stage' every_stage_joined "$scratch/run-alone"
}

# Ends every stage started by beside that is still running, with all it started.
stop_beside() {
  local group
  for group in "$scratch"/beside-*/group; do
    [ -e "$group" ] && [ ! -e "${group%/group}/status" ] && kill -- "-$(cat "$group")" 2>/dev/null
  done
  return 0
}

# A stage beside the gates that fails, or is ended, must fail where it is
# joined; its CPU time must be its own, not that of the gate it ended in,
# and its wall time from its start to its end, not to its join. The stage
# burns a second of CPU (its CPU limit, however busy the machine); the
# gate waits until it has ended, notes when it saw that, and then sleeps.
control_beside() {
  must_fail "joined, of a stage that fails" '=== FAILED: a failing stage \(exit 3\)' \
    bash -c '. .ci/checks.sh; scratch=$1; beside failing sh -c "exit 3"; joined failing "a failing stage"
      echo "went on after a failed stage"' - "$scratch"
  must_fail "joined, of a stage that was ended" '=== FAILED: an ended stage \(exit none: it was ended\)' \
    bash -c '. .ci/checks.sh; scratch=$1; beside ended sleep 60; sleep 1; stop_beside; joined ended "an ended stage"' \
    - "$scratch"
  must_pass "stop_beside, of a stage whose child started another: both are ended" \
    bash -c '. .ci/checks.sh; scratch=$1
      beside parent sh -c "sleep 60 & echo \$! >\"\$0/grandchild\"; wait" "$scratch"
      deadline=$((SECONDS + 60))
      until [ -s "$scratch/grandchild" ]; do ((SECONDS < deadline)) || exit 1; sleep 0.1; done
      stop_beside
      until ! kill -0 "$(cat "$scratch/grandchild")" 2>/dev/null; do
        ((SECONDS < deadline)) || { echo "the stage'"'"'s grandchild outlived stop_beside"; exit 1; }; sleep 0.1
      done' - "$scratch"
  must_pass "a gate that waits for a stage that burns a second of CPU, and takes none of it" \
    bash -c '. .ci/checks.sh; scratch=$1 stage=$1/beside-burning
      burn() { (ulimit -t 1 && exec sh -c "while :; do :; done") || true; }
      wait_for_it() {
        local deadline=$((SECONDS + 600))
        until [ -e "$stage/status" ]; do ((SECONDS < deadline)) || return 1; sleep 0.1; done
        date +%s.%N >"$scratch/seen"
        sleep 1
      }
      beside burning burn; gate "a waiting gate" wait_for_it; joined burning "a burning stage"
      print_times | awk -v seen="$(cat "$scratch/seen")" -v started="$(cat "$stage/started")" "
        /^a waiting gate/ { gate = \$NF } /^a burning stage/ { wall = \$(NF - 1); stage = \$NF }
        END { print gate, stage, wall, seen - started; exit !(stage >= 0.5 && gate < stage / 2 && wall <= seen - started + 0.05) }"' \
    - "$scratch"
}

# --- Test runs as users make them.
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

control_leaves_nothing_in_tmpdir() {
  must_fail "a test run that leaves a file in TMPDIR" 'left in TMPDIR' \
    leaves_nothing_in_tmpdir sh -c 'touch "$TMPDIR/left-behind"'
  must_fail "a failing test run that leaves nothing in TMPDIR, where errexit is off" \
    'the test run failed \(exit 1\)' leaves_nothing_in_tmpdir false
}

# Runs the command given in a translated locale, French (fr_FR.UTF-8), made
# here from Debian's locales package as reproducible-builds varies the
# locale: the tests must pass in any, though the tools they read speak French.
in_a_translated_locale() {
  local locales=$scratch/locales
  [ -e "$locales/fr_FR.UTF-8" ] || { mkdir -p "$locales" && localedef -i fr_FR -f UTF-8 "$locales/fr_FR.UTF-8"; }
  LOCPATH=$locales LC_ALL=fr_FR.UTF-8 "$@"
}

# Where the test suite runs in it, the tools it calls must be told the C
# locale: hardening-check cannot read a translated readelf.
control_in_a_translated_locale() {
  must_fail "hardening-check on a program, in the translated locale" 'not a known ELF type' \
    in_a_translated_locale hardening-check "$(type -P true)"
}

# --- Ctest's own word that every test ran and passed: an exit status of 0
# is no proof, as a ctest ended by a signal prints no closing line, one that
# found no test exits 0, and a skipped test counts as passed in the closing
# line.
# every_test_passed LOG WHAT: the last closing line of the ctest output in
# file LOG says that all of at least one test passed, and is printed; if not,
# WHAT is said to have failed, with the line it ended with.
every_test_passed() {
  local closing
  closing=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$' "$1" | tail -n 1 || true)
  if [[ $closing =~ ^100%\ tests\ passed,\ 0\ tests\ failed\ out\ of\ [1-9][0-9]*$ ]]; then
    echo "$closing"
    return 0
  fi
  echo "$2: its closing line does not say that every test passed: ${closing:-none}" >&2
  return 1
}

# none_skipped LOG WHAT: where every test must run, ctest's output in file
# LOG lists none under "The following tests did not run"; if it does, WHAT
# is said to have failed, with the tests it lists.
none_skipped() {
  grep -q '^The following tests did not run:$' "$1" || return 0
  echo "$2: where every test must run, these did not: $(sed -n '/^The following tests did not run:$/,/^[^[:space:]]/{
    s/^[[:space:]]\{1,\}//p }' "$1" | paste -sd ';')" >&2
  return 1
}

# passed_tests LOG: the names of the tests that ctest's output in file LOG
# says passed, one a line, sorted.
passed_tests() {
  sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) .* Passed .*$/\1/p' "$1" | LC_ALL=C sort
}

# registered_tests: the names that `ctest -N`, on standard input, lists, one
# a line, sorted.
registered_tests() {
  sed -nE 's/^ *Test +#[0-9]+: ([^ ]+).*$/\1/p' | LC_ALL=C sort
}

# gtest_listed: the names that a GoogleTest program's own listing
# (--gtest_list_tests), on standard input, gives its tests, as ctest
# registers them: SUITE.TEST, one a line, sorted.
gtest_listed() {
  awk '/^[^ ]/ { suite = $1 } /^  [^ ]/ { print suite $1 }' | LC_ALL=C sort
}

# every_source_tested LISTED SOURCE...: each test that a SOURCE defines
# (TEST, TEST_F or TEST_P, at the start of a line) is among the names in
# file LISTED, as gtest_listed gives them (a TEST_P's with its
# instantiation's prefix and its row's name); if not, the ones missing are
# named. A source that defines no test fails too.
every_source_tested() {
  local listed=$1 source name names missing=()
  shift
  (($# > 0)) || { echo "no test source to look for" >&2; return 1; }
  for source; do
    names=$(sed -nE 's/^TEST(_F|_P)?\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\).*/\2.\3/p' "$source") || return 1
    [ -n "$names" ] || { missing+=("$source: none"); continue; }
    while IFS= read -r name; do
      grep -qE "^([^/.]+/)?${name/./\\.}(/[^/]+)?$" "$listed" || missing+=("$source: $name")
    done <<<"$names"
  done
  ((${#missing[@]} == 0)) ||
    { echo "the test program lacks these tests of its sources: $(printf '%s; ' "${missing[@]}")" >&2; return 1; }
  echo "the test program has the tests of each of its $# sources"
}

# for_this_machine PROGRAM: PROGRAM runs on this machine as it is, not
# through an emulator nor as another word size: the class and machine of
# its ELF header are this shell's; if not, it says which they are. A
# program that is no ELF file (a script) is this machine's.
for_this_machine() {
  local header own
  header=$(LC_ALL=C readelf -h "$1" 2>/dev/null | grep -E '^ *(Class|Machine):') || return 0
  own=$(LC_ALL=C readelf -h "$BASH" | grep -E '^ *(Class|Machine):')
  [ "$header" = "$own" ] ||
    { echo "$1 is built for another machine:" $header >&2; return 1; }
}

control_for_this_machine() {
  echo 'int main() { return 0; }' | g++ -m32 -x c++ -o "$scratch/program-32" -
  must_fail "a 32-bit program" 'built for another machine: Class: ELF32' for_this_machine "$scratch/program-32"
  must_pass "this shell" for_this_machine "$BASH"
}

# all_of WHAT EXPECTED ACTUAL: every name in file EXPECTED is in file
# ACTUAL (both sorted), where WHAT says which ones those are; if not, the
# missing ones are named.
all_of() {
  local missing
  missing=$(LC_ALL=C comm -23 "$2" "$3")
  [ -z "$missing" ] || { echo "$1, but these are not: $(paste -sd ' ' <<<"$missing")" >&2; return 1; }
  [ -s "$2" ] || { echo "$1, but there are none" >&2; return 1; }
}

# scripts_registered DIR: every test script in DIR and below it
# (NAME_test.sh) is registered by DIR/CMakeLists.txt, as an
# add_script_test's script, by its path from DIR.
scripts_registered() {
  local script unregistered=()
  while IFS= read -r script; do
    grep -qE "^ *add_script_test\([^ ]+ ${script//./\\.}( |\)|$)" "$1/CMakeLists.txt" ||
      unregistered+=("$script")
  done < <(cd "$1" && find . -name '*_test.sh' | sed 's|^\./||' | sort)
  ((${#unregistered[@]} == 0)) ||
    { echo "$1/CMakeLists.txt registers no test that runs ${unregistered[*]}" >&2; return 1; }
}

# .ci/build_and_test, which makes these checks, on a suite whose ctest ends
# in each way that they must tell apart from a passing run.
control_every_test_passed() {
  local suite=$scratch/suite
  rm -rf "$suite"
  cp -r .ci/controls/suite "$suite"
  mkdir "$suite/.ci"
  cp .ci/build_and_test .ci/checks.sh "$suite/.ci/"
  must_pass "a ctest whose every test passed" "$suite/.ci/build_and_test" passing 1
  must_fail "a ctest ended by a signal" 'ended by signal TERM' "$suite/.ci/build_and_test" killed 1
  must_fail "a ctest with a failing test" 'failed \(exit [1-9]' "$suite/.ci/build_and_test" failing 1
  must_fail "a ctest that found no test and exited 0" 'its closing line does not say' \
    "$suite/.ci/build_and_test" empty 1
  must_fail "a preset whose warnings are errors, where the warning probe builds" \
    'preset strict: a warning did not stop the build' "$suite/.ci/build_and_test" strict 1
  must_fail "a ctest with a skipped test, which its closing line counts as passed" \
    'where every test must run, these did not: 4 - skips \(Skipped\)$' "$suite/.ci/build_and_test" skipping 1
  mkdir "$suite/tests"
  printf 'TEST(Model, One)\n{\n}\n' >"$suite/tests/model_test.cpp"
  printf 'Model.*\n' >"$suite/tests/emulated_tests.txt"
  must_fail "a test that the test program lists and the tree does not register" \
    'lists these tests of itself, but these are not: Model\.Two$' "$suite/.ci/build_and_test" shrunk 1
  must_fail "a test that an emulated build's program lists through its emulator, unregistered" \
    'lists these tests of itself, but these are not: Model\.Two$' "$suite/.ci/build_and_test" shrunk-emulated 1
  must_pass "a test program that has every test of the tree's sources" "$suite/.ci/build_and_test" listed 1
  printf 'TEST_P(Rows, Two)\n{\n}\n' >"$suite/tests/rows_test.cpp"
  must_fail "a test program built without a test source of the tree" \
    'lacks these tests of its sources: tests/rows_test.cpp: Rows.Two; $' "$suite/.ci/build_and_test" listed 1
  rm "$suite/tests/rows_test.cpp"
  echo 'add_script_test(registered registered_test.sh)' >"$suite/tests/CMakeLists.txt"
  touch "$suite/tests/registered_test.sh" "$suite/tests/orphan_test.sh"
  must_fail "a test script that the tree does not register" 'registers no test that runs orphan_test.sh$' \
    "$suite/.ci/build_and_test" passing 1
  echo '# add_script_test(orphan orphan_test.sh)' >>"$suite/tests/CMakeLists.txt"
  must_fail "a test script that the tree registers only in a comment" 'registers no test that runs orphan_test.sh$' \
    "$suite/.ci/build_and_test" passing 1
  rm "$suite/tests/orphan_test.sh"
  must_pass "a test script that the tree registers" "$suite/.ci/build_and_test" passing 1
  : >"$scratch/no-names"
  must_fail "a list of the tests that must pass that names none" 'but there are none' \
    all_of "the tests that must pass" "$scratch/no-names" "$scratch/no-names"
}

# --- The cross gate's results.
# Whether the emulated set, file $1, names the whole run against the model,
# the one test that proves the samples exact on an architecture, and a row
# of the failure table, which proves the stream's stop at a failed write and
# the file identities there.
names_the_whole_run() {
  grep -qx 'GenerationRun.MatchesTheModelByteForByte' "$1" ||
    { echo "$1 does not name GenerationRun.MatchesTheModelByteForByte, the whole run against the model" >&2; return 1; }
  grep -qE '^Calibration/WriteFailure\.[^ ]+/[A-Za-z0-9]+$' "$1" ||
    { echo "$1 does not name a row of Calibration/WriteFailure, the failure table" >&2; return 1; }
}

# Whether architecture $1 passed: the status in file $2 is 0, its ctest log,
# $3, ends in a closing line that says that every test passed and lists none
# as not run, and the GoogleTest tests that passed are the emulated set, by
# name: file $4, as gtest_listed gives it (the others are the build's
# scripts, whose names have no dot). Prints a line that says so, or the log
# and why not.
architecture_passed() {
  local name=$1 status closing
  status=$(cat "$2" 2>/dev/null || echo "none")
  { passed_tests "$3" | grep -F . || true; } >"$3.passed"
  if closing=$(every_test_passed "$3" "$name") && none_skipped "$3" "$name" && [ "$status" = 0 ] &&
    cmp -s "$4" "$3.passed"; then
    echo "$name: $closing, the $(grep -c . "$4") tests of the emulated set among them"
    return 0
  fi
  cat "$3"
  echo "$name: failed: exit status $status; the GoogleTest tests that passed, against the emulated set (<):" >&2
  diff "$4" "$3.passed" >&2 || true
  return 1
}

# Whether every architecture named after $1 and $2 passed, by the results in
# directory $1 (ARCHITECTURE.status and ARCHITECTURE.log), each with the
# tests of the emulated set, file $2.
architectures_passed() {
  local results=$1 emulated=$2 architecture failed=0
  shift 2
  for architecture; do
    architecture_passed "$architecture" "$results/$architecture.status" "$results/$architecture.log" "$emulated" ||
      failed=1
  done
  return "$failed"
}

# Stubbed results: a closing line of 90%, none, an exit status of 1, more
# GoogleTest tests than the emulated set, as many but another, a skipped
# test; and emulated sets without the whole run or the failure row.
control_names_the_whole_run() {
  local stubs=$scratch/stubs emulated
  rm -rf "$stubs"
  mkdir "$stubs"
  emulated=$stubs/emulated-set
  printf 'Model.\n  Test1\n  Test2\n' | gtest_listed >"$emulated"
  stub good 0 "100% tests passed, 0 tests failed out of 3" Model.Test1 Model.Test2
  stub failed 0 "90% tests passed, 1 tests failed out of 10" Model.Test1 Model.Test2
  stub unsummarised 0 "" Model.Test1 Model.Test2
  stub exited 1 "100% tests passed, 0 tests failed out of 3" Model.Test1 Model.Test2
  stub more 0 "100% tests passed, 0 tests failed out of 4" Model.Test1 Model.Test2 Model.Test3
  stub other 0 "100% tests passed, 0 tests failed out of 3" Model.Test1 Model.Other
  stub fewer 0 "100% tests passed, 0 tests failed out of 2" Model.Test1
  stub skipped 0 "100% tests passed, 0 tests failed out of 3" Model.Test1 Model.Test2
  printf '\nThe following tests did not run:\n\t  3 - hardening (Skipped)\n' >>"$stubs/skipped.log"
  must_pass "an architecture that ran the emulated set and passed" architectures_passed "$stubs" "$emulated" good
  must_fail "an architecture whose tests failed" 'failed: ' architectures_passed "$stubs" "$emulated" good failed
  must_fail "an architecture whose log has no closing line" 'its closing line does not say .*: none' \
    architectures_passed "$stubs" "$emulated" unsummarised good
  must_fail "an architecture whose build exited 1" 'exit status 1' architectures_passed "$stubs" "$emulated" exited
  must_fail "an architecture that ran more than the emulated set" '> Model\.Test3' \
    architectures_passed "$stubs" "$emulated" more
  must_fail "an architecture that ran as many tests as the emulated set, but another" '< Model\.Test2' \
    architectures_passed "$stubs" "$emulated" other
  must_fail "an architecture that ran fewer tests than the emulated set" '< Model\.Test2' \
    architectures_passed "$stubs" "$emulated" fewer
  must_fail "an architecture with a skipped test" 'these did not:.*hardening' \
    architectures_passed "$stubs" "$emulated" skipped
  sed -E 's/^(GenerationRun|Calibration)/# &/' tests/emulated_tests.txt >"$stubs/emulated_tests.txt"
  must_fail "an emulated set whose whole run and failure rows are commented out" \
    'does not name GenerationRun.MatchesTheModelByteForByte' names_the_whole_run "$stubs/emulated_tests.txt"
  grep -v '^GenerationRun' tests/emulated_tests.txt | sed -E 's/^Calibration/# &/' >"$stubs/emulated_tests.txt"
  echo GenerationRun.MatchesTheModelByteForByte >>"$stubs/emulated_tests.txt"
  must_fail "an emulated set whose failure rows are commented out" 'does not name a row of Calibration/WriteFailure' \
    names_the_whole_run "$stubs/emulated_tests.txt"
  printf '# the model only\nModel*\n' >"$stubs/emulated_tests.txt"
  must_fail "an emulated set without the whole run" 'does not name GenerationRun.MatchesTheModelByteForByte' \
    names_the_whole_run "$stubs/emulated_tests.txt"
  grep -v '^Calibration/WriteFailure' tests/emulated_tests.txt >"$stubs/emulated_tests.txt"
  must_fail "an emulated set without its failure row" 'does not name a row of Calibration/WriteFailure' \
    names_the_whole_run "$stubs/emulated_tests.txt"
  must_pass "the emulated set of the tree" names_the_whole_run tests/emulated_tests.txt
}

# stub NAME STATUS CLOSING-LINE GOOGLETEST-TESTS-PASSED...: the results of
# architecture NAME, in $stubs, for control_names_the_whole_run.
stub() {
  local name=$1 i=0 test
  echo "$2" >"$stubs/$name.status"
  shift 2
  local closing=$1
  shift
  for test; do
    echo "$((++i))/$# Test #$i: $test ....   Passed    0.01 sec"
  done >"$stubs/$name.log"
  echo "$i/$# Test #$i: hardening ....   Passed    0.01 sec" >>"$stubs/$name.log"
  echo "$closing" >>"$stubs/$name.log"
}

# --- README.md's commands, which .ci/fresh_root runs.
# The indented code blocks of section $2 ("" for the text before the first
# section) of README $1, one file each, numbered, in directory $3; a
# section without any fails.
readme_blocks() {
  mkdir -p "$3"
  awk -v section="$2" -v out="$3" '
    BEGIN { inside = (section == "") }
    /^## / { inside = ($0 == "## " section) }
    inside && /^    / { if (!in_block) { in_block = 1; n++ } sub(/^    /, ""); print > (out "/" n); next }
    /^[^ ]/ { in_block = 0 }
    END { if (n == 0) { print "no code block in section \"" section "\"" > "/dev/stderr"; exit 1 } }' "$1"
}

# The example block $1 as a terminal session: its commands, the lines after
# "$ ", into $2; what they print, the other lines, into $3. A block without
# a command is no example.
example_parts() {
  grep -q '^\$ ' "$1" || { echo "$1 has no command, no line that begins with \"\$ \"" >&2; return 1; }
  sed -n 's/^\$ //p' "$1" >"$2"
  grep -v '^\$ ' "$1" >"$3"
}

# Whether what the example printed, $2, is what the README shows, $1.
example_prints_what_it_shows() {
  diff "$1" "$2" || { echo "the README's example printed something else than the README shows" >&2; return 1; }
}

control_readme_blocks() {
  must_fail "a README section without code blocks" 'no code block in section "No such section"' \
    readme_blocks README.md "No such section" "$scratch/none"
  printf 'a line of output\n' >"$scratch/no-command"
  must_fail "an example without a command" 'has no command' \
    example_parts "$scratch/no-command" "$scratch/commands" "$scratch/expected"
  readme_blocks README.md "" "$scratch/example"
  example_parts "$scratch/example/1" "$scratch/example/commands" "$scratch/example/expected"
  sed '$ s/$/0/' "$scratch/example/expected" >"$scratch/example/printed"
  must_fail "an example whose last line printed a 0 more than the README shows" 'printed something else' \
    example_prints_what_it_shows "$scratch/example/expected" "$scratch/example/printed"
}

# Whether the Test-Command of autopkgtest control file $1 is the command of
# README block $2, spacing and line breaks aside.
runs_the_readme_command() {
  local test_command readme_command
  test_command=$(sed -n 's/^Test-Command: //p' "$1" | tr -s ' ')
  readme_command=$(tr -s '\n ' ' ' <"$2" | sed 's/ $//')
  [ -n "$test_command" ] && [ "$test_command" = "$readme_command" ] || {
    printf '%s runs:\n  %s\nwhere the README gives:\n  %s\n' "$1" "$test_command" "$readme_command" >&2
    return 1
  }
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
  [ "$(ls "$1")" = "$(seq "$2")" ] ||
    { echo "the README should have $2 blocks here, $3; it has $(ls "$1" | wc -l)" >&2; return 1; }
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
  must_pass "a build that tests /usr/local/bin/calibration" tests_program "$scratch/tested" /usr/local/bin/calibration
  must_fail "a build that tests another program than /usr/bin/calibration" \
    'test /usr/local/bin/calibration, not /usr/bin/calibration$' tests_program "$scratch/tested" /usr/bin/calibration
  echo 'CALIBRATION_TEST_PROGRAM:FILEPATH=' >"$scratch/tested/CMakeCache.txt"
  must_fail "a build that tests its own program" "test the build tree's program, not /usr/bin/calibration" \
    tests_program "$scratch/tested" /usr/bin/calibration
}

# --- The packages.
# Whether packages $1 and $2, two files, are the same, byte for byte.
same_packages() {
  [ "$(realpath "$1")" != "$(realpath "$2")" ] || { echo "$1 and $2 are one package, not two" >&2; return 1; }
  cmp "$1" "$2" || { echo "the packages differ" >&2; return 1; }
  echo "identical: $(basename "$1")"
}

control_same_packages() {
  echo one >"$scratch/one.deb"
  echo two >"$scratch/two.deb"
  must_fail "two packages that differ" 'the packages differ' same_packages "$scratch/one.deb" "$scratch/two.deb"
  ! grep -q identical "$scratch/control.log" ||
    { echo "CONTROL FAILED: two packages that differ were called identical" >&2; exit 1; }
  must_fail "one package compared with itself" 'one package, not two' \
    same_packages "$scratch/one.deb" "$scratch/one.deb"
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

control_fortified_alone() {
  local compile='/usr/bin/c++ -g -O2 -Wdate-time -D_FORTIFY_SOURCE=3 -o src/calibration.cpp.o -c src/calibration.cpp'
  printf '%s\n' "$compile" >"$scratch/fortified.log"
  must_pass "a build log whose compile line has -D_FORTIFY_SOURCE=3 alone" fortified_alone "$scratch/fortified.log" 3
  printf '%s\n' "$compile" "${compile/FORTIFY_SOURCE=3/FORTIFY_SOURCE=3 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2}" \
    >"$scratch/fortified-twice.log"
  must_fail "a build log with a compile line that sets level 2 after 3" 'not every compile line has it alone' \
    fortified_alone "$scratch/fortified-twice.log" 3
  printf '%s\n' "$compile" "src/calibration.cpp:12:5: warning: unused variable 'x' [-Wunused-variable]" \
    >"$scratch/fortified-warning.log"
  must_fail "a build log with a warning" 'the build warns' fortified_alone "$scratch/fortified-warning.log" 3
}

# every_compile_has LOG REGEX WHAT: each compile line of build log LOG has
# flags that extended regular expression REGEX matches, which WHAT names.
every_compile_has() {
  local compiles lacking
  compiles=$(grep -E '^(cd [^ ]+ && )?/usr/bin/c\+\+ .* -c ' "$1") || { echo "$1 has no compile line" >&2; return 1; }
  lacking=$(grep -vE -- "$2" <<<"$compiles" || true)
  [ -z "$lacking" ] || { printf 'these compile lines lack %s:\n%s\n' "$3" "$lacking" >&2; return 1; }
  echo "all $(grep -c . <<<"$compiles") compile lines have $3"
}

control_every_compile_has() {
  local lto='/usr/bin/c++ -g -O2 -flto=auto -ffat-lto-objects -fno-fat-lto-objects -o src/report.cpp.o -c src/report.cpp'
  printf '%s\n' "$lto" >"$scratch/lto.log"
  must_pass "a build log whose compile line has slim objects last" \
    every_compile_has "$scratch/lto.log" '-flto=auto( .*)? -fno-fat-lto-objects( |$)' "slim objects"
  printf '%s\n' "$lto" "${lto/ -fno-fat-lto-objects/}" >"$scratch/fat.log"
  must_fail "a build log with a compile line of fat objects" 'these compile lines lack slim objects' \
    every_compile_has "$scratch/fat.log" '-flto=auto( .*)? -fno-fat-lto-objects( |$)' "slim objects"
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

control_same_program() {
  echo 'int main() { return 0; }' | g++ -x c++ -o "$scratch/program" -
  cp "$scratch/program" "$scratch/stripped"
  strip --strip-all "$scratch/stripped"
  must_pass "a program and its stripped copy" same_program "$scratch/stripped" "$scratch/program"
  must_fail "two programs" 'is not the program' same_program "$scratch/stripped" "$(type -P ls)"
}

# lintian_says_only TAGS ALLOWED: lintian's tags, the lines of text TAGS,
# are each one that extended regular expression ALLOWED matches.
lintian_says_only() {
  local more
  more=$(grep -vE -- "$2" <<<"$1" | grep . || true)
  [ -z "$more" ] || { printf 'lintian says more than it may:\n%s\n' "$more" >&2; return 1; }
  echo "lintian says no more than it may${1:+: $(grep -c . <<<"$1") tags}"
}

control_lintian_says_only() {
  local allowed='^I: calibration: initial-upload-closes-no-bugs( |$)'
  must_pass "lintian's word of a first upload" lintian_says_only 'I: calibration: initial-upload-closes-no-bugs' \
    "$allowed"
  must_fail "lintian's word of an unstripped program too" 'unstripped-binary-or-object' lintian_says_only \
    $'I: calibration: initial-upload-closes-no-bugs\nE: calibration: unstripped-binary-or-object' "$allowed"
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

# formatted FILE...: each FILE is as clang-format, with the .clang-format
# above it, would write it.
formatted() {
  clang-format --dry-run --Werror "$@" || { echo "clang-format would change these files" >&2; return 1; }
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

# A file of the tree misformatted, and one with a finding of the tree's
# .clang-tidy (a null pointer written as NULL).
control_formatted() {
  local copy=$scratch/lint
  mkdir -p "$copy"
  cp .clang-format .clang-tidy "$copy/"
  { cat src/report.cpp; echo 'int  misformatted ;'; } >"$copy/misformatted.cpp"
  must_fail "a source file with a misformatted line" 'clang-format would change' formatted "$copy/misformatted.cpp"
  printf '%s\n' '#include <cstddef>' 'int main() { const int *pointer = NULL; return pointer != nullptr; }' \
    >"$copy/finding.cpp"
  printf '[{"directory": "%s", "file": "%s", "command": "clang++ -std=c++17 -c %s"}]\n' \
    "$copy" "$copy/finding.cpp" "$copy/finding.cpp" >"$copy/compile_commands.json"
  must_fail "a source file that writes a null pointer as NULL" 'modernize-use-nullptr' \
    tidy "$copy" "$copy/finding.cpp"
}

# --- Warnings as errors.
# Builds preset $1 and then its warning probe, which must stop at the
# warning it was written to raise.
warnings_are_errors() {
  local log=$scratch/probe-$1.log
  if cmake --build --preset "$1" --target warning_probe >"$log" 2>&1; then
    cat "$log"
    echo "preset $1: a warning did not stop the build" >&2
    return 1
  fi
  stopped_by_the_shadow_warning "$log" || return 1
  echo "preset $1: a warning stops the build"
}

# Whether the build whose log is $1 stopped at the warning probe's one
# warning, -Wshadow, as an error: g++ says [-Werror=shadow], clang++
# [-Werror,-Wshadow].
stopped_by_the_shadow_warning() {
  grep -qE '\[-Werror(=|,-W)shadow\]' "$1" ||
    { cat "$1"; echo "the probe did not stop at its -Wshadow warning" >&2; return 1; }
}

# The probe, built as the native preset builds it, must stop at its
# warning; a build that stopped at another warning, or a cmake that builds
# anything, must not pass.
control_warnings_are_errors() {
  cmake --preset native >/dev/null
  must_fail "the warning probe, built with the project's flags and warnings as errors" '\[-Werror=shadow\]' \
    cmake --build --preset native --target warning_probe
  printf '%s\n' "probe.cpp:4:9: error: unused variable 'status' [-Werror=unused-variable]" >"$scratch/probe.log"
  must_fail "a probe that stopped at -Wunused-variable" 'did not stop at its -Wshadow warning' \
    stopped_by_the_shadow_warning "$scratch/probe.log"
  must_pass "the native preset, whose probe stops at its warning" warnings_are_errors native
  mkdir -p "$scratch/builds-anything"
  printf '#!/bin/sh\nexit 0\n' >"$scratch/builds-anything/cmake"
  chmod +x "$scratch/builds-anything/cmake"
  must_fail "a preset whose probe builds" 'a warning did not stop the build' \
    env PATH="$scratch/builds-anything:$PATH" scratch="$scratch" bash -c '. .ci/checks.sh && warnings_are_errors native'
  mkdir -p "$scratch/stops-elsewhere"
  printf '#!/bin/sh\necho "probe.cpp:1:1: fatal error: no-such-header.h: No such file or directory"\nexit 1\n' \
    >"$scratch/stops-elsewhere/cmake"
  chmod +x "$scratch/stops-elsewhere/cmake"
  must_fail "a preset whose probe stops at another error" 'did not stop at its -Wshadow warning' \
    env PATH="$scratch/stops-elsewhere:$PATH" scratch="$scratch" bash -c '. .ci/checks.sh && warnings_are_errors native'
}
