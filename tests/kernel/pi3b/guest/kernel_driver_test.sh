# SPDX-License-Identifier: Apache-2.0
# The kernel holds the controller: with the tree's node enabled and hci_uart
# loaded, the kernel's own Broadcom driver brings the simulator up through the
# PL011 (verbose config, the patch from /lib/firmware/brcm, its start-up), and
# BlueZ's management interface shows the simulator's address. The program,
# with no registry, finds that controller through the node's serial device and
# works through the kernel (HCI user channel, management interface).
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
# The program at its prompt, so that the kernel's view is read between lines.
shell_start ""
shell_run "device -D"
shell_run "hci info"
shell_run "bcm -v"
shell_run "power off"
# The channel is the kernel's again after power off: hci0 is listed, not powered.
settings=$(controller_info 0 | grep 'current settings:')
expect_has "hci0 after power off" "current settings: " "$settings"
expect_eq "powered after power off" "" "$(grep -w powered <<<"$settings")"
# Power on takes the user channel again, which hides hci0 from the management
# interface: the controller answering hci info shows it is up.
shell_run "power on"
shell_run "hci info"
shell_run "bcm -B"
shell_quit
out=$(cat /tmp/shell.out /tmp/shell.err)
expect_eq "the program's exit status" 0 "$SHELL_STATUS"
expect_has "the controller it found" \
  "The kernel's driver hci_uart_bcm holds the controller of $NODE as hci0: using hci-user:0 and mgmt:0" "$out"
expect_eq "hci info through the kernel, before and after the power change" 2 \
  "$(grep -c "Bluetooth Address:             $SIM_ADDRESS_LOWER" /tmp/shell.out)"
expect_has "bcm -v through the kernel" "Chipset is BCM" "$out"
expect_has "power off" "Giving the HCI user channel of hci0 back to the kernel for the power change" "$out"
expect_has "power off: done" "bluetooth power is now OFF" "$out"
expect_has "power on: done" "bluetooth power is now ON" "$out"
expect_has "a speed change under the kernel's driver" \
  "bcm -B refused: the kernel's driver holds the line of hci0 at a speed of its own" "$out"
refused=$(dmesg | grep -E 'hci0: .*(failed|unexpected|mismatch)' | grep -v 'failed to load brcm/BCM43430A1.raspberrypi,3-model-b.hcd')
expect_eq "commands the kernel saw fail" "" "$refused"
finish
