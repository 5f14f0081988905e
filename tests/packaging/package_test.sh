# SPDX-License-Identifier: Apache-2.0
# cpack builds the Debian packages tarnwick and tarnwick-sim with stripped
# binaries and their debug info in -dbgsym packages; dpkg-deb shows what each
# holds and lintian finds no error in any of them.
source "$(dirname "$0")/lib.sh"
need cpack cmake
need dpkg-deb dpkg
need lintian lintian
need readelf binutils

out="$WORK/packages"
cpack --config "$BUILD/CPackConfig.cmake" -B "$out" >"$WORK/cpack.log" 2>&1 ||
  { cat "$WORK/cpack.log" >&2; fail "cpack failed"; finish; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
arch=$(dpkg --print-architecture)

contents() {  # package file -> its paths, one a line
  dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|'
}

expect_contains() {  # package, path...
  local deb="$out/$1_${version}_$arch.deb" path
  shift
  [ -f "$deb" ] || { fail "$(basename "$deb") was not built"; return; }
  contents "$deb" >"$WORK/list"
  for path in "$@"; do
    grep -qx "$path" "$WORK/list" || fail "$(basename "$deb") lacks $path"
  done
}

expect_contains tarnwick /usr/bin/tarnwick /usr/share/man/man1/tarnwick.1.gz \
  /usr/bin/tarnwick-hcid /usr/share/man/man1/tarnwick-hcid.1.gz \
  /usr/lib/systemd/system/tarnwick.service /usr/lib/systemd/system/tarnwick-boot@.service \
  /usr/share/doc/tarnwick/examples/90-tarnwick-uart.rules \
  /usr/share/dbus-1/system.d/org.tarnwick.Control.conf \
  /usr/share/dbus-1/system-services/org.tarnwick.Control.service \
  /usr/share/bash-completion/completions/tarnwick \
  /usr/share/tarnwick/sample-board/etc/tarnwick/registry/10-board.json \
  /usr/share/doc/tarnwick/copyright /usr/share/doc/tarnwick/changelog.gz
expect_contains tarnwick-sim /usr/bin/tarnwick-sim /usr/share/man/man1/tarnwick-sim.1.gz \
  /usr/share/doc/tarnwick-sim/copyright
contents "$out/tarnwick_${version}_$arch.deb" | grep -q tarnwick-sim && fail "tarnwick holds tarnwick-sim's files"

# Every file a plain install puts under /usr is in one of the packages.
stage_install "$WORK/all" --prefix /usr
for deb in "$out"/*.deb; do contents "$deb"; done | sort -u >"$WORK/packaged"
(cd "$WORK/all" && find . ! -type d | sed 's|^\./|/|') | sort >"$WORK/installed"
unpackaged=$(comm -23 "$WORK/installed" "$WORK/packaged")
[ -z "$unpackaged" ] || fail "installed but in no package: $unpackaged"

# Stripped binaries; their build ids name the debug files of the -dbgsym package.
for pair in tarnwick:/usr/bin/tarnwick tarnwick:/usr/bin/tarnwick-hcid tarnwick-sim:/usr/bin/tarnwick-sim; do
  package=${pair%%:*}
  binary=${pair#*:}
  deb="$out/${package}_${version}_$arch.deb"
  dbg="$out/${package}-dbgsym_${version}_$arch.deb"
  [ -f "$deb" ] && [ -f "$dbg" ] || { fail "$package or its -dbgsym package missing"; continue; }
  rm -rf "$WORK/x" && dpkg-deb -x "$deb" "$WORK/x" && dpkg-deb -x "$dbg" "$WORK/x"
  readelf -S "$WORK/x$binary" 2>/dev/null | grep -q '\.debug_info' && fail "$binary is not stripped"
  id=$(readelf -n "$WORK/x$binary" | sed -n 's/.*Build ID: //p')
  debug="$WORK/x/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  [ -n "$id" ] && [ -f "$debug" ] || { fail "$package-dbgsym has no debug file for build id [$id]"; continue; }
  readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "$debug holds no debug info"
  [ "$(dpkg-deb -f "$dbg" Depends)" == "$package (= $version)" ] || fail "$package-dbgsym does not depend on $package (= $version)"
done
[ "$(dpkg-deb -f "$out/tarnwick_${version}_$arch.deb" Package)" == tarnwick ] || fail "package name"

# lintian: errors fail, warnings are shown.
lintian --fail-on error "$out"/*.deb >"$WORK/lintian" 2>&1 ||
  fail "lintian: $(grep '^E:' "$WORK/lintian")"
cat "$WORK/lintian"
finish
