#!/usr/bin/env bash
# `cpack -G DEB` makes a lint-clean Debian package, hardened as the build
# asked for, whose program writes the same bytes as the build tree's, and
# makes the same package whenever it is run and under any umask.
# Usage: package_test.sh CPACK SOURCE_DIR BUILD_DIR VERSION PROGRAM PRELOAD [NM OBJDUMP PROCESSOR FORTIFIED STACK_PROTECTED GUARDED OBJECT...]
# where PRELOAD is what the program runs with preloaded, the test
# library, and the rest, for a hardened build, is what hardening_test.sh
# takes, but for the program and its symbols, which are PROGRAM's.
set -euo pipefail
# shellcheck source=../support/cannot_run_here.sh
. "$(dirname "$0")/../support/cannot_run_here.sh"
cpack=$1 source=$2 build=$3 version=$4 program=$5 preload=$6
shift 6
needs dpkg-deb dpkg-parsechangelog dpkg-shlibdeps ar readelf lintian
changelog=$source/packaging/changelog
# What lintian asks of hardening is what the build did not ask for: its own flags decide there.
lintian_options=()
if (($# == 0)); then
  lintian_options+=(--suppress-tags "hardening-no-relro,hardening-no-bindnow,hardening-no-fortify-functions")
elif [ "$4" != yes ]; then
  lintian_options+=(--suppress-tags hardening-no-fortify-functions)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every tool's temporary files, lintian's among them, go where the trap removes them.
export TMPDIR=$work
fail() { echo "$*" >&2; exit 1; }
deb_name=calibration_${version}_$(dpkg --print-architecture).deb

# Packages into $work/NAME with the environment changes given; prints the package's path.
package() {
  local name=$1
  shift
  (cd "$build" && env "$@" "$cpack" -G DEB -B "$work/$name" >"$work/$name.log" 2>&1) ||
    fail "cpack failed: $(cat "$work/$name.log")"
  [ -f "$work/$name/$deb_name" ] || fail "no package $deb_name; made: $(ls "$work/$name")"
  echo "$work/$name/$deb_name"
}

# The dates of the members of a package's two archives, in UTC, each once.
member_dates() {
  for archive in --ctrl-tarfile --fsys-tarfile; do
    dpkg-deb "$archive" "$1" | TZ=UTC tar -tv --full-time | awk '{ print $4, $5 }'
  done | sort -u
}

# Dated by the latest changelog entry unless SOURCE_DATE_EPOCH says otherwise,
# so that packaging again later, or under another umask, changes nothing.
deb=$(package first -u SOURCE_DATE_EPOCH)
changelog_date=$(sed -n 's/^ -- .*>  //p' "$changelog" | head -n 1)
expected_date=$(date -u -d "$changelog_date" '+%Y-%m-%d %H:%M:%S')
dates=$(member_dates "$deb")
[ "$dates" = "$expected_date" ] || fail "members dated $dates, not by the changelog's $expected_date"
sleep 1
later=$(package later -u SOURCE_DATE_EPOCH)
cmp "$deb" "$later" || fail "packaging again a second later changed the package"
# CPack writes the modes of the package's own ar members from the umask; all else must be equal.
group_writable=$(umask 002 && package group_writable -u SOURCE_DATE_EPOCH)
[ "$(ar tv "$deb" | cut -d' ' -f2-)" = "$(ar tv "$group_writable" | cut -d' ' -f2-)" ] ||
  fail "under umask 002 the package's members differ: $(ar tv "$group_writable")"
for member in $(ar t "$deb"); do
  cmp <(ar p "$deb" "$member") <(ar p "$group_writable" "$member") || fail "under umask 002, $member differs"
done
dated=$(package dated SOURCE_DATE_EPOCH=1234567890)
dates=$(member_dates "$dated")
[ "$dates" = "2009-02-13 23:31:30" ] || fail "members dated $dates, not by SOURCE_DATE_EPOCH"

listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k3)
expected=$(sort -k3 <<'EOF_LIST'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/calibration
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/calibration/
-rw-r--r-- root/root ./usr/share/doc/calibration/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/calibration/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/calibration.1.gz
EOF_LIST
)
[ "$listing" = "$expected" ] || fail $'package contents:\n'"$listing"$'\nexpected:\n'"$expected"

[ "$(dpkg-deb -f "$deb" Package)" = calibration ] || fail "wrong Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "wrong Version field"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6; do
  case ", $depends," in
    *", $library "* | *", $library,"*) ;;
    *) fail "Depends lacks $library: $depends" ;;
  esac
done
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 1 ] || fail "no extended description"

dpkg-deb -x "$deb" "$work/root"
sections=$(readelf -S "$work/root/usr/bin/calibration")
grep -q '\.symtab' <<<"$sections" && fail "the packaged program is not stripped"
grep -q '\.comment' <<<"$sections" && fail "the packaged program keeps its .comment section"
gzip -t "$work/root/usr/share/man/man1/calibration.1.gz" "$work/root/usr/share/doc/calibration/changelog.gz"
# The licence in the copyright file is the source tree's: its last paragraph, unindented.
awk '/^License: Expat$/ { n++ } n == 2 && !/^License:/ { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }' \
  "$work/root/usr/share/doc/calibration/copyright" | cmp -s - <(tail -n +3 "$source/LICENSE") ||
  fail "the copyright file's Expat licence is not the text of LICENSE"

if (($# > 0)); then
  bash "$source/tests/artifacts/hardening_test.sh" "$1" "$2" "$3" "$4" "$5" "$work/root/usr/bin/calibration" "$program" \
    "${@:6}"
fi
# Lintian's tags go to standard output; as root it also warns on standard error.
tags=$(lintian -I --pedantic "${lintian_options[@]}" "$deb" 2>/dev/null) || fail "lintian failed: $tags"
[ -z "$tags" ] || fail "lintian -I --pedantic: $tags"

# The packaged program and the build tree's write the same bytes.
for copy in packaged built; do
  binary=$program
  [ $copy = packaged ] && binary="$work/root/usr/bin/calibration"
  mkdir "$work/$copy"
  (cd "$work/$copy" && LD_PRELOAD="$preload" CALIBRATION_TEST_CLOCK=1766400000 "$binary" >stdout)
done
for name in stdout cam1_callibration.txt cam2_callibration.txt; do
  cmp "$work/packaged/$name" "$work/built/$name" || fail "$name differs"
done
