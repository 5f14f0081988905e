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
arch=$(build_deb_arch)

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
  /usr/lib/systemd/system/tarnwick-attach@.service \
  /usr/share/dbus-1/system.d/org.tarnwick.Control.conf \
  /usr/share/dbus-1/system-services/org.tarnwick.Control.service \
  /usr/share/dbus-1/interfaces/org.tarnwick.Control.xml \
  /usr/share/doc/tarnwick/README.md.gz /usr/share/doc/tarnwick/docs/service.md.gz \
  /usr/share/bash-completion/completions/tarnwick \
  /usr/share/tarnwick/sample-board/etc/tarnwick/registry/10-board.json \
  /usr/share/tarnwick/boards/raspberrypi-4-model-b.json \
  /usr/share/doc/tarnwick/copyright /usr/share/doc/tarnwick/changelog.gz
expect_contains tarnwick-sim /usr/bin/tarnwick-sim /usr/share/man/man1/tarnwick-sim.1.gz \
  /usr/share/doc/tarnwick-sim/copyright
# Programs' output reaches grep -q through <(...), not a pipe: grep leaves at its first match,
# and under pipefail the writer's SIGPIPE would turn a match into a failed pipe.
grep -q tarnwick-sim <(contents "$out/tarnwick_${version}_$arch.deb") && fail "tarnwick holds tarnwick-sim's files"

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
  grep -q '\.debug_info' <(readelf -S "$WORK/x$binary" 2>/dev/null) && fail "$binary is not stripped"
  id=$(readelf -n "$WORK/x$binary" | sed -n 's/.*Build ID: //p')
  debug="$WORK/x/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  [ -n "$id" ] && [ -f "$debug" ] || { fail "$package-dbgsym has no debug file for build id [$id]"; continue; }
  grep -q '\.debug_info' <(readelf -S "$debug" 2>/dev/null) || fail "$debug holds no debug info"
  [ "$(dpkg-deb -f "$dbg" Depends)" == "$package (= $version)" ] || fail "$package-dbgsym does not depend on $package (= $version)"
done
[ "$(dpkg-deb -f "$out/tarnwick_${version}_$arch.deb" Package)" == tarnwick ] || fail "package name"

# Each package's changelog opens with the entry of its version, dated as the release in the source's changelog.
if command -v dpkg-parsechangelog >/dev/null; then
  release_date=$(dpkg-parsechangelog -l "$SOURCE/data/packaging/changelog" -S Date)
  for package in tarnwick tarnwick-sim; do
    rm -rf "$WORK/c" && dpkg-deb -x "$out/${package}_${version}_$arch.deb" "$WORK/c"
    gzip -dc "$WORK/c/usr/share/doc/$package/changelog.gz" >"$WORK/changelog"
    expect_eq "$package: changelog's package" "$package" "$(dpkg-parsechangelog -l "$WORK/changelog" -S Source)"
    expect_eq "$package: changelog's version" "$version" "$(dpkg-parsechangelog -l "$WORK/changelog" -S Version)"
    expect_eq "$package: changelog's date" "$release_date" "$(dpkg-parsechangelog -l "$WORK/changelog" -S Date)"
  done
else
  echo "dpkg-parsechangelog not installed (Debian package dpkg-dev): changelog not read" >&2
fi

# The libraries the program loads on first use are declared: the package that holds each
# soname it names (on this machine) is in its Depends or Recommends, at a version that has every
# symbol the program resolves by name, as that package's own symbols file says.
rm -rf "$WORK/l" && dpkg-deb -x "$out/tarnwick_${version}_$arch.deb" "$WORK/l"
relations="$(dpkg-deb -f "$out/tarnwick_${version}_$arch.deb" Depends), $(dpkg-deb -f "$out/tarnwick_${version}_$arch.deb" Recommends)"
strings -a "$WORK/l/usr/bin/tarnwick" >"$WORK/strings"
# Libraries it links (NEEDED) are shlibdeps' business; the others it names, it loads.
readelf -d "$WORK/l/usr/bin/tarnwick" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' >"$WORK/needed"
sonames=$(grep -Ex 'lib[a-z0-9_+-]+\.so\.[0-9]+' "$WORK/strings" | sort -u | grep -vxF -f "$WORK/needed")
[ -n "$sonames" ] || fail "the program names no library it loads"
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for soname in $sonames; do
  # With multiarch a library can be installed for several architectures: the package's own.
  instance=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | sed -n '1s/:* .*//p')
  owner=${instance%%:*}
  [ -n "$owner" ] || { fail "no installed package holds $soname"; continue; }
  relation=$(tr ',' '\n' <<<"$relations" | sed 's/^ *//' | awk -v p="$owner" '$1 == p')
  [ -n "$relation" ] || { fail "$soname ($owner) is neither a dependency nor recommended: $relations"; continue; }
  # No symbols file is an answer; a query dpkg refuses is not.
  symbols=$(dpkg-query --control-path "$instance" symbols 2>"$WORK/query") ||
    { fail "dpkg-query --control-path $instance: $(cat "$WORK/query")"; continue; }
  [ -n "$symbols" ] || continue
  needed=$(awk 'NR == FNR { used[$0] = 1; next } /^ / { split($1, name, "@"); if (name[1] in used) print $2 }' \
    "$WORK/strings" "$symbols" | sort -V | tail -1)
  oldest=$(awk '/^ / { print $2 }' "$symbols" | sort -V | head -1)
  declared=$(sed -n 's/.*(>= *\([^)]*\)).*/\1/p' <<<"$relation")
  if [ -n "$needed" ] && [ "$needed" != "$oldest" ]; then
    [ -n "$declared" ] && dpkg --compare-versions "$declared" ge "$needed" ||
      fail "$relation: the program resolves symbols of $owner $needed"
  fi
done
expect_eq "Depends names libsystemd0" 1 "$(tr ',' '\n' <<<"$relations" | grep -c '^ *libsystemd0 ')"
# tarnwick-attach@.service runs BlueZ's btattach: apt brings it with the package.
expect_eq "Recommends names bluez (btattach)" 1 "$(dpkg-deb -f "$out/tarnwick_${version}_$arch.deb" Recommends | tr ',' '\n' | grep -cx ' *bluez')"

# Debian's hardening, in every build but the sanitizer one: the flags dpkg-buildflags gives
# (with bindnow) are the build's, lintian names no hardening tag (-I: they are of every level),
# and each packaged binary is a PIE bound at start, with a read-only GOT, stack protector and
# fortified calls.
if grep -q '^TARNWICK_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  echo "sanitizer build: hardening not checked" >&2
else
  if command -v dpkg-buildflags >/dev/null; then
    for flag in $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS) \
      $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) \
      $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS); do
      case $flag in
        -fstack-protector* | -D_FORTIFY_SOURCE=* | -Wformat | -Werror=format-security)
          grep -qF -- "$flag" "$BUILD/compile_commands.json" || fail "the build does not compile with $flag" ;;
        -Wl,-z,*)
          grep -qF -- "$flag" "$BUILD/build.ninja" || fail "the build does not link with $flag" ;;
      esac
    done
  else
    echo "dpkg-buildflags not installed (Debian package dpkg-dev): flags not compared" >&2
  fi
  lintian -I "$out"/*.deb 2>/dev/null | grep 'hardening-' && fail "lintian finds the binaries unhardened"
  rm -rf "$WORK/h"
  for deb in tarnwick tarnwick-sim; do dpkg-deb -x "$out/${deb}_${version}_$arch.deb" "$WORK/h"; done
  for binary in "$WORK"/h/usr/bin/*; do
    name=${binary##*/}
    grep -q 'Type: *DYN' <(readelf -h "$binary") || fail "$name is not position-independent"
    grep -q 'FLAGS_1.*PIE' <(readelf -d "$binary") || fail "$name is not a PIE"
    grep -Eq 'BIND_NOW|FLAGS_1.* NOW' <(readelf -d "$binary") || fail "$name is not bound at start (-z now)"
    grep -q GNU_RELRO <(readelf -lW "$binary") || fail "$name has no read-only relocations (-z relro)"
    readelf --dyn-syms -W "$binary" >"$WORK/syms"
    grep -q ' __stack_chk_fail' "$WORK/syms" || fail "$name has no stack protector"
    grep -Eq ' __[a-z_]+_chk(@| )' "$WORK/syms" || fail "$name calls no fortified function"
    if command -v hardening-check >/dev/null; then
      hardening-check --quiet "$binary" || fail "hardening-check: $name"
    fi
  done
fi

# lintian: errors fail, warnings are shown.
lintian --fail-on error "$out"/*.deb >"$WORK/lintian" 2>&1 ||
  fail "lintian: $(grep '^E:' "$WORK/lintian")"
cat "$WORK/lintian"
finish
