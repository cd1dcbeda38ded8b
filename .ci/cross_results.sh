# Reading the cross gate's results, sourced by .ci/cross_architectures and by
# .ci/controls/run, after .ci/ctest.sh.

# Whether the emulated set, file $1, names the whole run against the model,
# the one test that proves the samples exact on an architecture.
names_the_whole_run() {
  grep -qx 'GenerationRun.MatchesTheModelByteForByte' "$1" ||
    { echo "$1 does not name GenerationRun.MatchesTheModelByteForByte, the whole run against the model" >&2; return 1; }
}

# How many tests of a GoogleTest program's listing ($1, --gtest_list_tests) there are.
listed_tests() {
  grep -c '^  ' "$1" || true
}

# Whether architecture $1 passed: the status in file $2 is 0, the closing
# line of its ctest log, $3, says that every test passed, and it ran the
# emulated set, $4 GoogleTest tests (the others are the build's scripts).
# Prints a line that says so, or the log and why not.
architecture_passed() {
  local name=$1 status closing ran
  status=$(cat "$2" 2>/dev/null || echo "none")
  ran=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: [^ ]+\.[^ ]+ .* Passed' "$3" || true)
  if closing=$(every_test_passed "$3" "$name") && [ "$status" = 0 ] && [ "$ran" = "$4" ]; then
    echo "$name: $closing, the $ran of the emulated set among them"
    return 0
  fi
  cat "$3"
  echo "$name: failed: exit status $status; $ran GoogleTest tests passed of the $4 the emulated set names" >&2
  return 1
}

# Whether every architecture named after $1 and $2 passed, by the results in
# directory $1 (ARCHITECTURE.status and ARCHITECTURE.log), each with the $2
# tests of the emulated set.
architectures_passed() {
  local results=$1 emulated=$2 architecture failed=0
  shift 2
  for architecture; do
    architecture_passed "$architecture" "$results/$architecture.status" "$results/$architecture.log" "$emulated" ||
      failed=1
  done
  return "$failed"
}
