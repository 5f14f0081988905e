#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source file carries the licence's SPDX line first (after a "#!" line),
# and the licence text is there.
source "$(dirname "$0")/lib.sh"
need git git
cd "$SOURCE" || exit 1
git rev-parse --git-dir >/dev/null 2>&1 || { echo "SKIP: not a git checkout" >&2; exit 77; }
grep -q "Apache License" LICENSE && grep -q "Version 2.0, January 2004" LICENSE || fail "LICENSE is not the Apache-2.0 text"
tag='SPDX-License-Identifier: Apache-2.0'
while read -r f; do
  case "$f" in
    fuzz/corpus/*) continue ;;
    *.cpp|*.h|*.c|*.h.in|*.S|CMakeLists.txt|*/CMakeLists.txt|*.cmake|*.py|*.sh|.ci/run|scripts/*|data/completion/*|data/systemd/*.in) ;;
    *) continue ;;
  esac
  [ -f "$f" ] || continue
  line=1
  head -c2 "$f" | grep -q '^#!' && line=2
  sed -n "${line}p" "$f" | grep -q "$tag" || fail "$f: line $line is not the SPDX line"
done < <(git ls-files)
finish
