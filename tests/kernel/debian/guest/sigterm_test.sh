# SPDX-License-Identifier: Apache-2.0
# systemctl stop (SIGTERM) in service mode (-R) and in a bring-up (-F boot):
# the command in progress ends, the GPIO lines the program holds are driven
# to their released levels before they are freed, the UART is closed, and
# the unit stops cleanly. The lines are a gpio-sim chip's, named by a board
# file under the root the units are given (a drop-in, as an administrator
# would add one); every level driven comes from the kernel's trace events.
. "$TARNWICK_SOURCE_DIR/tests/kernel/debian/guest/lib.sh"
install_package
setserial "$UART" baud_base "$TARNWICK_DEBIAN_BAUD_BASE"
# A controller that never answers: every wait runs until the stop ends it.
stop_simulator
gpio_sim_chip bt BT_ON BT_RESET BT_WAKE
gpio_trace_on
BOARD=/srv/board
gpio_root_chip $BOARD
mkdir -p $BOARD/sys/firmware/devicetree/base $BOARD/etc/tarnwick/boards $BOARD/etc/tarnwick/registry $BOARD/dev
# The WLAN module's vendor, which the catalogue's lookup waits for.
cp /usr/share/tarnwick/sample-board/etc/tarnwick/registry/20-wlan.json $BOARD/etc/tarnwick/registry/
printf 'tarnwick,gpio-board\0' >$BOARD/sys/firmware/devicetree/base/compatible
cat >$BOARD/etc/tarnwick/boards/board.json <<JSON
{"board": "tarnwick,gpio-board", "chip": "BCM", "firmware": "BCM4345C0.hcd", "boot": "A",
 "lines": {"shutdown": {"chip": "$GPIO_LABEL", "line": "BT_ON"},
           "device-wakeup": {"chip": "$GPIO_LABEL", "line": "BT_WAKE"}}}
JSON
numbers=$(stat -c '%t %T' "$UART")
mknod "$BOARD$UART" c $((0x${numbers% *})) $((0x${numbers#* }))
for unit in tarnwick.service tarnwick-boot@ttyS1.service; do
  mkdir -p "/etc/systemd/system/$unit.d"
  # A wait that would outlast the test: only the stop can end it.
  printf '[Service]\nEnvironment=TARNWICK_ROOT=%s TARNWICK_WAIT_MS=120000 BT_UART=%s\n' "$BOARD" "$UART" \
    >"/etc/systemd/system/$unit.d/board.conf"
done
systemctl daemon-reload
sim_pull 0 0
sim_pull 2 0

request() {  # command line
  busctl --system call org.tarnwick.Control /org/tarnwick/Control org.tarnwick.Control \
    Request 'a{sv}' 2 kMsgId s RunCommand kMsgArgs 'a{sv}' 1 command s "$1" 2>&1
}

# Stops the unit; fails when the stop does not end it well before the wait's limit.
stop_unit() {  # unit, state after the stop
  timeout 60 systemctl stop "$1" || fail "systemctl stop $1 did not return"
  expect_eq "$1 after the stop" "$2" "$(unit_state "$1")"
}

# -R: a request holds the wake line; another waits on a controller that never answers.
gpio_trace_clear
expect_has "wake on" '"result" x 0' "$(request 'wake on')"
expect_value "wake line held by the service" 2 1
request 'device -d /dev/ttyS1' >/dev/null
request 'hci reset' >/tmp/waiting.out &
sleep 2
stop_unit tarnwick.service inactive
expect_levels "service mode, stopped" 2 "1 0"
expect_has "the service's last words" "Ending on SIGTERM: lines released, device closed" "$(program_log)"

# -F boot: stopped while it waits for the controller, with the wake line held.
gpio_trace_clear
systemctl start --no-block tarnwick-boot@ttyS1.service
wait_for 60 value_is 2 1 || { fail "the bring-up did not assert the wake line"; journalctl -b -u tarnwick-boot@ttyS1.service --no-pager | grep -v 'regulatory\|Board ' | tail -n 20; }
sleep 2
# A bring-up stopped half way has not brought the board up: the unit failed.
stop_unit tarnwick-boot@ttyS1.service failed
expect_levels "bring-up, stopped: wake" 2 "1 0"
levels=$(gpio_levels 0)
expect_eq "bring-up, stopped: the power line's last level (powered, as a closed node leaves it)" 1 "${levels##* }"
[ "$(program_log | grep -c 'Ending on SIGTERM')" -eq 2 ] || fail "the bring-up did not say it ended on SIGTERM"
finish
