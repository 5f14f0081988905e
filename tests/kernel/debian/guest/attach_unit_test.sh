# SPDX-License-Identifier: Apache-2.0
# tarnwick-attach@.service declares what it needs and is hardened: systemd
# rates the running hand-off as no longer UNSAFE while btattach holds the
# line, and without btattach the unit does not start and its status says why.
. "$TARNWICK_SOURCE_DIR/tests/kernel/debian/guest/lib.sh"
install_package
sample_board
unit=tarnwick-attach@ttyS1.service
systemctl start tarnwick-boot@ttyS1.service || fail "the bring-up failed"
systemctl start "$unit" || fail "$unit did not start"
wait_for 60 test -e /sys/class/bluetooth/hci0 || fail "btattach did not hand the line over under the unit's hardening"
security=$(systemd-analyze security --no-pager "$unit" 2>&1)
level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")
echo "$unit: exposure $level"
awk -v level="$level" 'BEGIN { exit !(level != "" && level <= 2.5) }' || fail "exposure of $unit [$level]: $(grep Overall <<<"$security")"

systemctl stop "$unit"
mount --bind /dev/null /usr/bin/btattach
systemctl start "$unit" 2>/dev/null
expect_eq "$unit without btattach" inactive "$(unit_state "$unit")"
status=$(systemctl status --no-pager "$unit" 2>&1)
expect_has "what the status says without btattach" "/usr/bin/btattach is missing: install BlueZ (Debian package bluez)" "$status"
umount /usr/bin/btattach
finish
