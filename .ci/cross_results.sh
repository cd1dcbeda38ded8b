# Reading the cross gate's results, sourced by .ci/cross_architectures and by
# .ci/controls/run, after .ci/ctest.sh.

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
