# SPDX-License-Identifier: Apache-2.0
# The control lines as GPIO lines of a gpio-sim chip, with no /dev/bt* nodes:
# power, reset and wake drive the line a board file names (chip label and
# line name) or the device tree's bluetooth node names (phandle and cells), at
# the binding's levels: shutdown-gpios high while powered, device-wakeup-gpios
# high while asserted, an active-low specifier inverting both. The held level
# is read from gpio-sim's sysfs; every level driven, the one a line is left at
# before it is freed included, from the kernel's gpio_value trace events.
. "$TARNWICK_SOURCE_DIR/tests/kernel/guest/lib.sh"
gpio_sim_chip bt BT_ON BT_RESET BT_WAKE
gpio_trace_on
CHIP_NAME=${GPIO_CHIP##*/}

be32() { printf "\\x$(printf %02x $(($1 >> 24 & 255)))\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 & 255)))"; }
cells() { local c; for c in "$@"; do be32 "$c"; done; }

# A board file naming BT_ON (active high) and BT_WAKE (active low) by the
# chip's label, found through the product hash of the tree's compatible.
BOARD=/tmp/board
gpio_root_chip $BOARD
mkdir -p $BOARD/sys/firmware/devicetree/base $BOARD/etc/tarnwick/boards
printf 'tarnwick,gpio-board\0' >$BOARD/sys/firmware/devicetree/base/compatible
cat >$BOARD/etc/tarnwick/boards/board.json <<EOF
{"board": "tarnwick,gpio-board", "chip": "BCM", "firmware": "BCM4345C0.hcd",
 "lines": {"shutdown": {"chip": "$GPIO_LABEL", "line": "BT_ON"},
           "device-wakeup": {"chip": "$GPIO_LABEL", "line": "BT_WAKE", "active-low": true}}}
EOF

# A live tree whose bluetooth node names lines 0 and 1 active low and line 2
# active high of a controller, linked as of_node from a sysfs entry of the real chip.
TREE_ROOT=/tmp/tree
gpio_root_chip $TREE_ROOT
base=$TREE_ROOT/sys/firmware/devicetree/base
mkdir -p $base/soc/gpio@7e200000 $base/soc/serial@7e201000/bluetooth $TREE_ROOT/sys/bus/gpio/devices/$CHIP_NAME
printf 'tarnwick,gpio-tree\0' >$base/compatible
cells 0x21 >$base/soc/gpio@7e200000/phandle
cells 2 >$base/soc/gpio@7e200000/#gpio-cells
: >$base/soc/gpio@7e200000/gpio-controller
printf 'brcm,bcm43438-bt\0' >$base/soc/serial@7e201000/bluetooth/compatible
cells 0x21 0 1 >$base/soc/serial@7e201000/bluetooth/shutdown-gpios
cells 0x21 1 1 >$base/soc/serial@7e201000/bluetooth/reset-gpios
cells 0x21 2 0 >$base/soc/serial@7e201000/bluetooth/device-wakeup-gpios
ln -s $base/soc/gpio@7e200000 $TREE_ROOT/sys/bus/gpio/devices/$CHIP_NAME/of_node

# The time between the last two levels set on a line, in milliseconds.
last_gap_ms() {  # offset
  local times=() t level
  while read -r t level; do times+=("$t"); done <<<"$(gpio_sets "$1")"
  [ "${#times[@]}" -ge 2 ] && echo $(((times[-1] - times[-2]) / 1000))
}

# power, reset and wake through the interactive program: root, what, the
# power-off line's offset and active-low flag, the wake line's.
check_commands() {
  local root=$1 what=$2 off=$3 off_low=$4 wake=$5 wake_low=$6
  # Physical levels: unpowered and powered, wake asserted and released.
  local down=$((off_low)) up=$((1 ^ off_low)) on=$((1 ^ wake_low)) rest=$((wake_low))
  # A free line rests at its released level (the pull), so a held one shows.
  sim_pull "$off" "$up"
  sim_pull "$wake" "$rest"
  gpio_trace_clear
  shell_start "$root"
  shell_run "power off"
  expect_value "$what: power off" "$off" "$down"
  shell_run "power on"
  expect_levels "$what: power off, on" "$off" "$down $up"
  shell_run "reset on"
  expect_value "$what: reset on" "$off" "$down"
  shell_run "reset off"
  expect_levels "$what: reset on, off" "$off" "$down $up $down $up"
  shell_run "reset pulse 300"
  expect_levels "$what: reset pulse" "$off" "$down $up $down $up $down $up"
  local gap
  gap=$(last_gap_ms "$off")
  [ "${gap:-0}" -ge 290 ] || fail "$what: reset pulse 300 held the line $gap ms"
  shell_run "wake on"
  expect_value "$what: wake on" "$wake" "$on"
  shell_run "wake off"
  expect_levels "$what: wake on, off" "$wake" "$on $rest"
  # Ctrl-C ends a pulse at the prompt: a long one is seen held, then released.
  shell_send "wake pulse 60000"
  wait_for 10 value_is "$wake" "$on" || fail "$what: wake pulse: line $wake not at $on"
  kill -INT "$SHELL_PID"
  shell_run ""
  expect_levels "$what: wake pulse" "$wake" "$on $rest $on $rest"
  expect_value "$what: after wake pulse" "$wake" "$rest"
  shell_quit
  expect_eq "$what: status" 0 "$SHELL_STATUS"
  expect_levels "$what: power-off line at the end" "$off" "$down $up $down $up $down $up"
  expect_levels "$what: wake line at the end" "$wake" "$on $rest $on $rest"
  local err
  err=$(cat /tmp/shell.err)
  [[ "$err" != *"error Tarnwick"* ]] || fail "$what: errors logged: $err"
  expect_has "$what: reset pulse logged" "bluetooth reset was pulsed 300 ms" "$err"

  # Lines held when the program exits are driven to their released levels.
  gpio_trace_clear
  local out status
  out=$(TARNWICK_ROOT=$root TARNWICK_LOG=stderr timeout 30 "$TARNWICK" -c "power off
wake on" 2>&1)
  status=$?
  expect_eq "$what: status at exit" 0 "$status"
  expect_levels "$what: power-off line held at exit" "$off" "$down $up"
  expect_levels "$what: wake line held at exit" "$wake" "$on $rest"
  [[ "$out" != *"error Tarnwick"* ]] || fail "$what: errors logged at exit: $out"

  # A line another process holds is not taken: the failure is logged, the
  # status stays 0 and the holder's level stands.
  gpio_trace_clear
  shell_start "$root"
  shell_run "power off"
  expect_value "$what: held by another" "$off" "$down"
  out=$(TARNWICK_ROOT=$root TARNWICK_LOG=stderr timeout 30 "$TARNWICK" -c "power on
power off" 2>&1)
  status=$?
  expect_eq "$what: status on a busy line" 0 "$status"
  expect_has "$what: busy line" "error Tarnwick: tarnwick: reg on failed: error 16" "$out"
  expect_value "$what: holder's level" "$off" "$down"
  shell_quit
  expect_levels "$what: busy line" "$off" "$down $up"
}

check_commands $BOARD "board file" 0 0 2 1
expect_has "board file: power-off line" \
  "Power-off line is $BOARD/dev/$CHIP_NAME line 0 (active high), from line \"BT_ON\" of GPIO chip \"$GPIO_LABEL\" in $BOARD/etc/tarnwick/boards/board.json" \
  "$(cat /tmp/shell.err)"

check_commands $TREE_ROOT "device tree" 0 1 2 0
expect_has "device tree: power-off line" \
  "Power-off line is $TREE_ROOT/dev/$CHIP_NAME line 0 (active low), from shutdown-gpios of the device tree's /soc/serial@7e201000/bluetooth" \
  "$(cat /tmp/shell.err)"

# autobaud holds the reset line (asserted high, here active low) while it
# resets the controller, then releases it.
start_sim /tmp/btuart --autobaud 16
sim_pull 1 1
gpio_trace_clear
out=$(TARNWICK_ROOT=$TREE_ROOT TARNWICK_LOG=stderr timeout 30 "$TARNWICK" -c "device -d /tmp/btuart
autobaud" 2>&1)
expect_eq "autobaud: status" 0 "$?"
expect_has "autobaud: synced" "autobaud complete!" "$out"
expect_levels "autobaud: reset line" 1 "0 1"
expect_has "autobaud: reset line" \
  "Reset line is $TREE_ROOT/dev/$CHIP_NAME line 1 (active low), from reset-gpios of the device tree's /soc/serial@7e201000/bluetooth" \
  "$out"
finish
