# SPDX-License-Identifier: Apache-2.0
# The stock tree, no hci_uart: the kernel's serial bus holds the PL011 for the
# enabled node, so there is no /dev/ttyAMA0, and device -D says so and names
# the two ways that work instead of an unbind that frees nothing.
. "$TARNWICK_SOURCE_DIR/tests/kernel/pi3b/guest/lib.sh"

expect_eq "the PL011's tty" "" "$(ls /dev/ttyAMA0 2>/dev/null)"
expect_eq "the serial-bus device's tree node" "$NODE" "$(of_node /sys/bus/serial/devices/serial0-0)"
expect_eq "a driver bound to it" "" "$(ls /sys/bus/serial/devices/serial0-0/driver 2>/dev/null)"
out=$(TARNWICK_LOG=stderr timeout 60 "$TARNWICK" -c "device -D" 2>&1)
expect_has "device -D" "The kernel's serial bus holds the UART of $NODE as serial0-0 (no driver bound), so the port has no tty. Two ways work: let the kernel's driver bring the controller up (modprobe hci_uart) and use Tarnwick through it, which then takes hci-user:N and mgmt:N by itself; or give the node status \"disabled\" in the device tree, so that the UART is a tty for Tarnwick" "$out"
expect_eq "device -D: no unbind" "" "$(grep unbind <<<"$out")"
finish
