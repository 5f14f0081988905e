# SPDX-License-Identifier: Apache-2.0
# A controller that goes away while hci-user:0 holds it is a lost line: the
# next command's send meets the gone controller, and the command ends at once,
# before any wait, with the reason and status 1, as on a UART.
. "$TARNWICK_SOURCE_DIR/tests/kernel/guest/lib.sh"
bluetooth_up
btvirt -l1 &
btvirt=$!
PIDS+=($btvirt)
wait_for 20 controller_listed 0 || { echo "FAIL: btvirt made no hci0"; exit 1; }
make_root /tmp/user0 10-kernel='{"entries": [{"name": "KolvaBTMgmt", "driver": "mgmt:0"},
  {"name": "KolvaBTHci", "driver": "hci-user:0"}]}'

# The controller goes between two commands: the program reads them from a
# pipe (the prompt's plain-line mode), the second once hci0 is gone.
mkfifo /tmp/commands
TARNWICK_ROOT=/tmp/user0 TARNWICK_LOG=stderr timeout 60 "$TARNWICK" </tmp/commands >/tmp/out 2>/tmp/err &
program=$!
exec 3>/tmp/commands
printf 'device -D\nhci reset\n' >&3
wait_for 30 grep -q "Issued HCI Reset" /tmp/out || fail "no reset through hci-user:0"
kill "$btvirt"
hci0_gone() { ! controller_listed 0; }
wait_for 20 hci0_gone || fail "hci0 did not go away"
printf 'hci info\n' >&3
exec 3>&-
wait "$program"
[ $? -ne 124 ] || fail "the program still waited on the gone controller after 60 s"
err=$(cat /tmp/err)
expect_has "the send" "Driver hci-user:0: cannot send a packet: " "$err"
expect_has "the command not sent" "Could not send Read Local Version (0x1001): Input/output error." "$err"
expect_has "the failed command" "hci returned 1" "$err"
[ "$FAILURES" -eq 0 ] || { cat /tmp/out; echo "$err"; }
finish
