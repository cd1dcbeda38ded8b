# Ctest's own word that every test ran and passed, sourced by every gate that
# runs tests: an exit status of 0 is no proof, as a ctest ended by a signal
# prints no closing line, one that found no test exits 0, and a skipped test
# counts as passed in the closing line.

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
