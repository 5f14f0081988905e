# SPDX-License-Identifier: Apache-2.0
# The hand-off under a booted systemd: after tarnwick-boot@ttyS1.service,
# tarnwick-attach@ttyS1.service gives the line to the kernel (btattach, under
# the unit's hardening), BlueZ's own bluetooth.service finds the controller,
# and bluetoothctl shows it with the address the bring-up set and powers it on.
. "$TARNWICK_SOURCE_DIR/tests/kernel/debian/guest/lib.sh"
install_package
sample_board
systemctl start tarnwick-boot@ttyS1.service || { journalctl -b -u tarnwick-boot@ttyS1.service --no-pager | tail -n 30; fail "the bring-up failed"; finish; }
systemctl start tarnwick-attach@ttyS1.service || fail "tarnwick-attach@ttyS1.service did not start"
wait_for 60 test -e /sys/class/bluetooth/hci0 || fail "the kernel did not take the controller"
expect_eq "the hand-off" active "$(unit_state tarnwick-attach@ttyS1.service)"
systemctl start bluetooth.service || fail "bluetooth.service did not start"
shows_controller() { bluetoothctl show 2>/dev/null | grep -q "^Controller 02:46:57:4B:00:01"; }
wait_for 60 shows_controller || fail "bluetoothctl show: $(bluetoothctl show 2>&1)"
out=$(timeout 30 bluetoothctl power on 2>&1)
expect_has "bluetoothctl power on" "Changing power on succeeded" "$out"
expect_has "powered" "Powered: yes" "$(bluetoothctl show 2>&1)"
refused=$(dmesg | grep -E 'hci0: .*(failed|unexpected)')
expect_eq "commands the kernel saw fail" "" "$refused"
[ "$FAILURES" -eq 0 ] || journalctl -b -u tarnwick-attach@ttyS1.service -u bluetooth.service --no-pager | tail -n 30
finish
