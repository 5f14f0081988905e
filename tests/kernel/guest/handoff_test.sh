# SPDX-License-Identifier: Apache-2.0
# The hand-off: after "-F boot" of the sample board on the simulator, the
# command of tarnwick-attach@.service gives the line to the kernel at the speed
# the boot left it, and BlueZ sees the controller with the address and name
# the boot set.
. "$TARNWICK_SOURCE_DIR/tests/kernel/guest/lib.sh"
bluetooth_up
board=/tmp/board
mkdir -p "$board/dev"
cp -r "$SOURCE/data/sample-board/etc" "$board/"
touch "$board/dev/btpoweroff" "$board/dev/btreset" "$board/dev/btwake"
"$SIM" --model broadcom --link /tmp/bt --trace 2>/tmp/sim.trace &
PIDS+=($!)
wait_for 20 test -e /tmp/bt || { echo "FAIL: no simulator"; exit 1; }

# As tarnwick-boot@.service runs it; the built-in stand-in image may go to
# the simulator.
TARNWICK_ROOT=$board BT_UART=/tmp/bt TARNWICK_STRICT=1 TARNWICK_WAIT_MS=5000 TARNWICK_STANDIN_FIRMWARE=1 \
  timeout 120 "$TARNWICK" -F boot >/tmp/boot.out 2>&1
status=$?
[ "$status" -eq 0 ] || { cat /tmp/boot.out; fail "-F boot exited $status"; }
tty=$(readlink -f /tmp/bt)
speed=$(stty -F "$tty" speed)
expect_eq "the speed the boot left on the line" 3000000 "$speed"

# The unit's command for this line, with systemd's specifiers and $$ expanded.
unit=$SOURCE/data/systemd/tarnwick-attach@.service
exec=$(sed -n 's/^ExecStart=//p' "$unit")
instance=${tty#/dev/}
command=${exec//%I/$instance}
command=${command//%i/${instance//\//-}}
command=${command//\$\$/\$}
echo "attach: $command"
eval "$command" &
PIDS+=($!)
wait_for 30 controller_listed 0 || { echo "FAIL: the kernel did not take the controller"; grep -v "01 4C FC" /tmp/sim.trace | tail -30; dmesg | tail; exit 1; }
info=$(controller_info 0)
expect_has "address the boot set" "addr 02:46:57:4B:00:01 " "$info"
# bcm -N names the controller after the host.
expect_has "name the boot set" "	name $(hostname)
" "$info"
expect_eq "speed under btattach" 3000000 "$(stty -F "$tty" speed)"
out=$(btmgmt --index 0 power on 2>&1)
expect_has "power on through BlueZ's management" "settings: powered" "$out"


# Neither the kernel's start-up nor its power-on met a command the controller refused.
refused=$(dmesg | grep -E 'hci0: .*(failed|unexpected)')
expect_eq "commands the kernel saw fail" "" "$refused"
finish
