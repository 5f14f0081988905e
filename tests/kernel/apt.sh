# SPDX-License-Identifier: Apache-2.0
# Sourced by the preparation scripts: Debian packages named through apt's
# metapackages and fetched with apt-get download, never at a fixed version.

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

# Each "program:package" must be on PATH (or in /usr/sbin).
need_programs() {
  local tool
  for tool in "$@"; do
    command -v "${tool%%:*}" >/dev/null || [ -x "/usr/sbin/${tool%%:*}" ] ||
      skip "${tool%%:*} is missing (Debian package ${tool#*:})"
  done
}

# The first dependency of a package whose name starts with the prefix.
depends_of() {  # package, prefix
  apt-cache depends "$1" 2>/dev/null | sed -n 's/^ *Depends: //p' | grep "^$2" | head -n 1
}

candidate_of() {  # package
  apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p'
}

# apt-get download into a folder; lists older than the archive name files it
# no longer has, so they are read anew once before giving up.
apt_fetch() {  # folder, packages...
  local dir=$1
  shift
  fetch_once() { (cd "$dir" && apt-get download -q "$@" >download.log 2>&1); }
  fetch_once "$@" || { apt-get update -q >/dev/null 2>&1 && fetch_once "$@"; } ||
    { cat "$dir/download.log" >&2; skip "apt-get download of $* failed"; }
}
