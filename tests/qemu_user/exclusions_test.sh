#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every pattern of the arm64 run's exclusion list still matches a test of the
# suite: "qemu_user_exclusions_test.sh <list> <tarnwick_tests>".
set -uo pipefail
list=$1
suite=$2
failures=0
while read -r pattern; do
  found=$("$suite" --gtest_list_tests --gtest_filter="$pattern" | grep -c '^  ')
  [ "$found" -gt 0 ] || { echo "FAIL: $pattern matches no test of the suite" >&2; failures=$((failures + 1)); }
done < <(grep -v -e '^#' -e '^$' "$list")
[ "$failures" -eq 0 ] || exit 1
echo ok
