# Ctest's own word that every test ran and passed, sourced by every gate that
# runs tests: an exit status of 0 is no proof, as a ctest ended by a signal
# prints no closing line, and one that found no test exits 0.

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
