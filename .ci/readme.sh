# Reading README.md's commands, sourced by .ci/fresh_root, .ci/debian_package and
# .ci/controls/run.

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
