# SPDX-License-Identifier: Apache-2.0
# tarnwick-boot@ttyS1.service under a booted systemd: enabled and started
# once the package is installed, it runs after dev-ttyS1.device, brings the
# sample board up through the guest's 8250 driver, which it leaves at the
# board's speed, and its log is in the journal; the simulator received each
# command at the speed the guest's driver sent it at, and one sent after a
# host-only speed change garbled. With the
# simulator gone, a start fails, and systemctl status and the journal say why.
. "$TARNWICK_SOURCE_DIR/tests/kernel/debian/guest/lib.sh"
install_package
sample_board
unit=tarnwick-boot@ttyS1.service

systemctl enable --now "$unit" >/tmp/enable.out 2>&1 || { cat /tmp/enable.out; journalctl -b -u "$unit" --no-pager | tail -n 40; fail "systemctl enable --now $unit"; }
expect_eq "the unit after the bring-up" active "$(unit_state "$unit")"
expect_eq "the device it runs after" active "$(unit_state dev-ttyS1.device)"
after=$(systemctl show -p After --value "$unit")
expect_has "ordered after the UART" dev-ttyS1.device "$after"
expect_eq "the speed the bring-up left on the UART" 3000000 "$(stty -F "$UART" speed)"
# The simulator's wire model read each speed off its pty as the guest's
# driver set it: the commands came at 115200, the board's speed, 115200 again
# after the patch restarted the controller, and the board's speed, and no
# byte landed at another speed than it was sent at.
expect_eq "the speeds the simulator received the bring-up at" "115200 3000000 115200 3000000 " "$(sim_command_speeds)"
expect_eq "bytes the simulator received garbled" "" "$(sim_noise)"
log=$(program_log)
expect_has "the firmware file it took, in the journal" "Using firmware /lib/firmware/brcm/BCM4350C5.hcd from the firmware folder" "$log"
[ "$FAILURES" -eq 0 ] || journalctl -b -u "$unit" --no-pager | tail -n 40

# The line keeps the speeds of a real one: a host that changes its speed
# without the controller (device -s, the controller left at the board's
# speed) loses it, and the simulator received that command garbled, at the
# host's new speed.
TARNWICK_LOG=stderr TARNWICK_WAIT_MS=5000 timeout 60 tarnwick -c "device -d $UART
device -s 3000000
hci reset
device -s 115200
hci reset" >/tmp/tarnwick.out 2>&1
status=$?
out=$(cat /tmp/tarnwick.out)
echo "$out"
[ "$status" -ne 124 ] || fail "tarnwick did not end within 60 s"
expect_eq "resets answered: the one at the controller's speed only" 1 "$(grep -c 'Issued HCI Reset' /tmp/tarnwick.out)"
expect_has "the reset sent at the wrong speed" "No answer to HCI Reset (0x0C03) within 5000 ms at 115200 baud" "$out"
noise=$(sim_noise)
echo "$noise"
expect_has "the garbled reset, at the host's new speed" " 115200 baud" "$noise"
expect_eq "the speeds the simulator received commands at, the reset after the bring-up included" \
  "115200 3000000 115200 3000000 " "$(sim_command_speeds)"

stop_simulator
systemctl restart "$unit" >/tmp/restart.out 2>&1 && fail "the unit started with the simulator gone"
# The unit tries once more after a pause, then stays failed.
wait_for 90 unit_is "$unit" failed || fail "the unit with the simulator gone: $(unit_state "$unit")"
status=$(systemctl status --no-pager -l "$unit" 2>&1)
echo "$status"
expect_has "systemctl status names the exit" "status=1/FAILURE" "$status"
expect_has "the journal says why" "No answer to HCI Reset (0x0C03) within 5000 ms" "$(journalctl -b -q -u "$unit" --no-pager)"
finish
