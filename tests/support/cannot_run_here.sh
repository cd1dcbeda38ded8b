# shellcheck shell=bash
# Sourced by the test scripts. What a test does where what it needs is not
# here: it is skipped, with its reason (exit 77, which CTest is told means
# skipped), unless every test must run (CALIBRATION_REQUIRE_ALL_TESTS=1, as
# CI sets it), where it fails.

cannot_run_here() {
  if [ "${CALIBRATION_REQUIRE_ALL_TESTS:-}" = 1 ]; then
    echo "every test must run here (CALIBRATION_REQUIRE_ALL_TESTS=1), and this one cannot: $*" >&2
    exit 1
  fi
  echo "skipped: $*"
  exit 77
}

# needs TOOL...: each TOOL is a command on PATH, or the test cannot run here.
needs() {
  local tool lacking=()
  for tool; do
    command -v "$tool" >/dev/null 2>&1 || lacking+=("$tool")
  done
  ((${#lacking[@]} == 0)) || cannot_run_here "it needs ${lacking[*]}, which this machine lacks"
}
