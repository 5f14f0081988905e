# SPDX-License-Identifier: Apache-2.0
# Sourced by the run scripts of the guests (run.sh, pi3b/run.sh).

# Under CI a test that cannot run is a failure, not a skip.
skip() {
  if [ -n "${CI:-}" ]; then
    echo "FAIL (CI is set): $*" >&2
    exit 1
  fi
  echo "SKIP: $*" >&2
  exit 77
}

# Runs a preparation script; its 77 (this machine cannot) skips, any other
# failure ends the run with its status.
prepare_or_skip() {  # what, script, arguments...
  local what=$1 status
  shift
  bash "$@" >&2
  status=$?
  [ "$status" -eq 77 ] && skip "$what could not be prepared (see above)"
  [ "$status" -eq 0 ] || exit "$status"
}
