# SPDX-License-Identifier: Apache-2.0
# User space holds the controller: with the tree's Bluetooth node disabled the
# PL011 is the plain tty /dev/ttyAMA0, found through its of_node, and the
# program reaches the simulator through the real PL011 driver.
. "$TARNWICK_SOURCE_DIR/tests/kernel/pi3b/guest/lib.sh"

expect_eq "the PL011's tty" "" "$([ -c /dev/ttyAMA0 ] || echo missing)"
expect_eq "the tty's tree node" "$PL011" "$(of_node /sys/class/tty/ttyAMA0/device)"
expect_eq "serial-bus devices" "" "$(ls /sys/bus/serial/devices/ 2>/dev/null | grep -- -)"

out=$(TARNWICK_WAIT_MS=5000 timeout 60 "$TARNWICK" -c "device -d /dev/ttyAMA0
hci info" 2>&1)
status=$?
expect_eq "hci info through ttyAMA0: exit status" 0 "$status"
expect_has "the simulator's address through ttyAMA0" "Bluetooth Address:             $SIM_ADDRESS_LOWER" "$out"
finish
