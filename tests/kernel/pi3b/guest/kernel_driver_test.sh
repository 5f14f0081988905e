# SPDX-License-Identifier: Apache-2.0
# The kernel holds the controller: with the tree's node enabled and hci_uart
# loaded, the kernel's own Broadcom driver brings the simulator up through the
# PL011 (verbose config, the patch from /lib/firmware/brcm, its start-up), and
# BlueZ's management interface shows the simulator's address.
. "$TARNWICK_SOURCE_DIR/tests/kernel/pi3b/guest/lib.sh"

expect_eq "the serial-bus device's tree node" "$NODE" "$(of_node /sys/bus/serial/devices/serial0-0)"
kmod hci_uart
wait_for 60 controller_listed 0 || { dmesg | grep -i -E 'bluetooth|serial|uart'; fail "no hci0"; finish; }
info=$(controller_info 0)
expect_has "the simulator's address through the kernel" "addr $SIM_ADDRESS " "$info"
expect_eq "the controller the node's device holds" hci0 "$(ls /sys/bus/serial/devices/serial0-0/bluetooth)"
log=$(dmesg)
expect_has "the chip the kernel's driver named" "BCM43430A1" "$log"
expect_has "the patch the kernel downloaded" "brcm/BCM43430A1.hcd" "$log"
# The driver powered the controller through the tree's line.
expect_eq "the power line the kernel's driver holds" "shutdown out hi" "$(soc_gpio GPIO16)"
# The board's own name for the patch is tried first and is not there.
refused=$(dmesg | grep -E 'hci0: .*(failed|unexpected|mismatch)' | grep -v 'failed to load brcm/BCM43430A1.raspberrypi,3-model-b.hcd')
expect_eq "commands the kernel saw fail" "" "$refused"
finish
