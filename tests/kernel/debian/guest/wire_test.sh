# SPDX-License-Identifier: Apache-2.0
# The line between the guest's 8250 driver and the simulator keeps the pace
# and the speeds of a real one: a host that changes its speed without the
# controller (device -s before the controller was told) loses the controller
# there, and the simulator received the command garbled, at the host's new
# speed.
. "$TARNWICK_SOURCE_DIR/tests/kernel/debian/guest/lib.sh"
install_package
sample_board

TARNWICK_LOG=stderr TARNWICK_WAIT_MS=5000 timeout 60 tarnwick -c "device -d $UART
hci reset
device -s 3000000
hci reset" >/tmp/tarnwick.out 2>&1
status=$?
out=$(cat /tmp/tarnwick.out)
echo "$out"
echo "tarnwick exited $status"
[ "$status" -ne 124 ] || fail "tarnwick did not end within 60 s"
expect_eq "resets answered: the one at the controller's speed only" 1 "$(grep -c 'Issued HCI Reset' /tmp/tarnwick.out)"
expect_has "the reset sent at the wrong speed" "No answer to HCI Reset (0x0C03) within 5000 ms" "$out"
expect_eq "the speeds the simulator received commands at" "115200 " "$(sim_command_speeds)"
noise=$(sim_noise)
echo "$noise"
expect_has "the garbled reset, at the host's new speed" " 3000000 baud" "$noise"
finish
