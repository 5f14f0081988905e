# SPDX-License-Identifier: Apache-2.0
# Shared by the packaging tests: each is "bash <test>.sh <build dir> <source dir>".
set -uo pipefail
BUILD=$1
SOURCE=$2
FAILURES=0
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-packaging.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

# Exit status 77 is a skip for CTest (SKIP_RETURN_CODE).
need() {
  command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed (Debian package $2)" >&2; exit 77; }
}

expect_eq() {  # what, expected, actual
  [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"
}

# Installs the build into a staging root: stage_install <dir> [cmake --install options].
stage_install() {
  local dir=$1
  shift
  DESTDIR=$dir cmake --install "$BUILD" "$@" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log" >&2; fail "cmake --install $*"; }
}

# The Debian architecture of the build's packages: the target's in a cross build.
build_deb_arch() {
  local arch
  arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$BUILD/CPackConfig.cmake")
  [ -n "$arch" ] && echo "$arch" || dpkg --print-architecture
}

finish() {
  [ "$FAILURES" -eq 0 ] || { echo "$FAILURES failure(s)" >&2; exit 1; }
  echo "ok"
}
