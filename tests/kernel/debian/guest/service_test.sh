# SPDX-License-Identifier: Apache-2.0
# tarnwick.service, started by D-Bus activation on the real system bus with
# the shipped policy and the shipped unit's hardening: a member of the group
# bluetooth runs a command; a request that names a device opens it with the
# caller's identity (allowed for a caller who may open it, refused with the
# system's reason for one who may not); a user outside the group is denied by
# the bus.
. "$TARNWICK_SOURCE_DIR/tests/kernel/debian/guest/lib.sh"
install_package
sample_board
# The board's UART under the default name, by the rule the package gives as an example.
sed 's/KERNEL=="ttyAMA0"/KERNEL=="ttyS1"/' /usr/share/doc/tarnwick/examples/90-tarnwick-uart.rules \
  >/etc/udev/rules.d/90-tarnwick-uart.rules
udevadm control --reload
udevadm trigger --action=add /sys/class/tty/ttyS1
udevadm settle
[ -e /dev/ttyBT0 ] || fail "no /dev/ttyBT0 after the example rule"

useradd -m -G bluetooth,dialout alice  # may open the UART
useradd -m -G bluetooth carol          # may call, but not open the UART
useradd -m bob                         # outside the group

request() {  # user, command line
  runuser -u "$1" -- busctl --system call org.tarnwick.Control /org/tarnwick/Control org.tarnwick.Control \
    Request 'a{sv}' 2 kMsgId s RunCommand kMsgArgs 'a{sv}' 1 command s "$2" 2>&1
}

expect_eq "the service before the first call" inactive "$(unit_state tarnwick.service)"
out=$(request alice 'echo hello')
expect_has "a member's RunCommand" '"result" x 0' "$out"
expect_eq "the service after the first call (D-Bus activation)" active "$(unit_state tarnwick.service)"

# The UART by its own name (the service opens its default name, ttyBT0, as itself).
out=$(request alice 'device -d /dev/ttyS1')
expect_has "a member who may open the UART names it" '"result" x 0' "$out"
out=$(request carol 'device -d /dev/ttyS1')
[[ "$out" == *'"result" x 0 '* ]] && fail "a caller who may not open the UART opened it: $out"
log=$(program_log)
expect_has "the reason of the refusal" "Permission denied" "$log"
[[ "$log" == *"Operation not permitted"* ]] && fail "a caller-identity open was refused by the unit: $log"

out=$(request bob 'echo hello')
expect_has "a user outside the group" "Access denied" "$out"

security=$(systemd-analyze security --no-pager tarnwick.service 2>&1)
echo "$security" | grep -E "Overall|CAP_SET|@privileged"
level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")
awk -v level="$level" 'BEGIN { exit !(level != "" && level <= 2.5) }' || fail "exposure of the running service [$level], above 2.5"
[ "$FAILURES" -eq 0 ] || { journalctl -b -u tarnwick.service --no-pager | grep -v 'regulatory\|Board ' | tail -n 30; }
finish
