#!/usr/bin/env bash
# `cpack -G DEB` makes a lint-clean Debian package whose program writes the
# same bytes as the build tree's.
# Usage: package_test.sh CPACK BUILD_DIR VERSION PROGRAM PRELOAD
# where PRELOAD is what the program runs with preloaded: the test clock library.
set -euo pipefail
cpack=$1 build=$2 version=$3 program=$4 preload=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

(cd "$build" && "$cpack" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || fail "cpack failed: $(cat "$work/cpack.log")"
deb="$work/out/calibration_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no package $deb; made: $(ls "$work/out")"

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
if readelf -S "$work/root/usr/bin/calibration" | grep -q '\.symtab'; then
  fail "the packaged program is not stripped"
fi
gzip -t "$work/root/usr/share/man/man1/calibration.1.gz" "$work/root/usr/share/doc/calibration/changelog.gz"

lintian --fail-on error,warning "$deb" 2>/dev/null || fail "lintian reports errors or warnings"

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
