#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The guests' wait_for (guest/lib.sh) bounds a wait by the clock, not by a
# count of attempts: a command that takes long each try is tried only while the
# seconds last. The clock is bash's SECONDS, which the command moves on here,
# as a slow emulated guest would.
set -uo pipefail
source_dir=$1
export TARNWICK_BUILD_DIR=/nonexistent TARNWICK_SOURCE_DIR=$source_dir TARNWICK_SHARED_DIR=
. "$source_dir/tests/kernel/guest/lib.sh"

attempts=0
slow_failure() {  # each try "takes" 10 s
  attempts=$((attempts + 1))
  SECONDS=$((SECONDS + 10))
  return 1
}
if wait_for 20 slow_failure; then fail "a command that never succeeds ended the wait as a success"; fi
[ "$attempts" -le 3 ] || fail "20 s of 10 s tries: $attempts tries"

attempts=0
third_time() {
  attempts=$((attempts + 1))
  [ "$attempts" -ge 3 ]
}
wait_for 20 third_time || fail "a command that succeeds on its third try did not end the wait"
expect_eq "tries until success" 3 "$attempts"
finish
