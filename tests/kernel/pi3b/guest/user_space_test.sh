# SPDX-License-Identifier: Apache-2.0
# User space holds the controller: with the tree's Bluetooth node disabled the
# PL011 is the plain tty /dev/ttyAMA0, found through its of_node. A strict
# -F boot with the shipped Pi 3B board file runs against the simulator through
# the real PL011 driver (speed changes by termios2 included) but for its power
# line, on the firmware's GPIO expander QEMU does not emulate, whose failure is
# logged with the line's name and fails the strict boot; a board file naming a SoC line (pinctrl-bcm2835)
# drives that one, and the line is handed to the kernel with btattach at the
# speed the boot left.
. "$TARNWICK_SOURCE_DIR/tests/kernel/pi3b/guest/lib.sh"

expect_eq "the PL011's tty" "" "$([ -c /dev/ttyAMA0 ] || echo missing)"
expect_eq "the tty's tree node" "$PL011" "$(of_node /sys/class/tty/ttyAMA0/device)"
expect_eq "serial-bus devices" "" "$(ls /sys/bus/serial/devices/ 2>/dev/null | grep -- -)"

out=$(TARNWICK_LOG=stderr TARNWICK_WAIT_MS=5000 timeout 60 "$TARNWICK" -c "device -D
hci info" 2>&1)
expect_has "device -D: the node it took" "Taking the disabled node $NODE:" "$out"
expect_has "device -D: the port" "Bluetooth UART /dev/ttyAMA0, the port of the device tree's $NODE" "$out"
expect_has "hci info through ttyAMA0" "Bluetooth Address:             $SIM_ADDRESS_LOWER" "$out"

boot() {
  TARNWICK_STRICT=1 TARNWICK_LOG=stderr TARNWICK_WAIT_MS=5000 timeout 120 "$TARNWICK" -F boot >/tmp/boot.out 2>&1
}

# The shipped board file: the tree's BT_ON line cannot be driven here, and the
# strict boot ends with the power line's status.
boot
status=$?
log=$(grep -v -e 'Downloading: ' -e 'regulatory data' /tmp/boot.out)
expect_has "shipped board file: the board" "Board raspberrypi,3-model-b from /usr/share/tarnwick/boards/raspberrypi-3-model-b.json" "$log"
expect_has "shipped board file: the power line's failure" "tarnwick: reg on failed: error 5" "$log"
expect_has "shipped board file: the line that failed" \
  "Power-off line: cannot drive /dev/gpiochip1 line 0, from shutdown-gpios of the device tree's $NODE: Input/output error" "$log"
expect_has "shipped board file: the strict boot stops at power off" "power returned 1" "$log"
expect_eq "shipped board file: the strict boot's status" 1 "$status"

# A board whose BT_ON is SoC line GPIO16.
mkdir -p /etc/tarnwick/boards
sed 's/"init": "builtin"/"init": "builtin",\n  "lines": { "shutdown": { "chip": "pinctrl-bcm2835", "line": "GPIO16", "active-low": false } }/' \
  /usr/share/tarnwick/boards/raspberrypi-3-model-b.json >/etc/tarnwick/boards/pi3b-gpio16.json
GPIO_LABEL=pinctrl-bcm2835 gpio_trace_on
boot
status=$?
log=$(grep -v -e 'Downloading: ' -e 'regulatory data' /tmp/boot.out)
[ "$status" -eq 0 ] || { echo "$log"; fail "-F boot with GPIO16 exited $status"; }
expect_has "GPIO16 board: the power line" \
  'Power-off line is /dev/gpiochip0 line 16 (active high), from line "GPIO16" of GPIO chip "pinctrl-bcm2835"' "$log"
expect_eq "GPIO16 board: levels driven (power off, power on)" "0 1" "$(gpio_levels 16)"
expect_has "GPIO16 board: the firmware" "Using firmware $FIRMWARE from the firmware folder" "$log"
expect_has "GPIO16 board: the speed" "Bluetooth speed from max-speed of the device tree's $NODE" "$log"
speed=$(stty -F /dev/ttyAMA0 speed)
expect_eq "the speed the boot left on ttyAMA0 (max-speed)" 2000000 "$speed"

# The hand-off to the kernel and BlueZ.
kmod hci_uart
background btattach -B /dev/ttyAMA0 -P h4 -S "$speed"
wait_for 30 controller_listed 0 || { dmesg | tail; fail "btattach: no hci0"; finish; }
expect_has "btmgmt power on" "settings: powered" "$(btmgmt --index 0 power on 2>&1)"
expect_has "btmgmt info: the simulator's address" "addr $SIM_ADDRESS " "$(controller_info 0)"
expect_has "btmgmt info: the name the boot set" "	name guest
" "$(controller_info 0)"
finish
