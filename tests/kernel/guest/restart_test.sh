# SPDX-License-Identifier: Apache-2.0
# A second boot after a first: with the simulated controller on the board's
# power line (a gpio-sim line the program drives, the simulator reading it
# with --power-line), the boot's power cycle gives a fresh controller and the
# second boot needs no recovery; without it the controller keeps the board's
# speed and the second boot finds it there. The chip:line form, an input line
# whose simulated wire the test pulls, restarts the controller as well.
. "$TARNWICK_SOURCE_DIR/tests/kernel/guest/lib.sh"
gpio_sim_chip bt BT_ON BT_SENSE
RECOVERED="Controller answered at 3000000 baud, left there by an earlier run; set back to 115200"

# The sample board, its power line named by a board file (the product hash is its own).
ROOT=/tmp/board
mkdir -p $ROOT
cp -r "$SOURCE/data/sample-board/." $ROOT/
gpio_root_chip $ROOT
mkdir -p $ROOT/etc/tarnwick/boards
cat >$ROOT/etc/tarnwick/boards/fenwick.json <<EOF
{"board": "fenwick", "chip": "BCM4350C5", "vendor": "MUR", "firmware": "BCM4350C5.hcd",
 "lines": {"shutdown": {"chip": "$GPIO_LABEL", "line": "BT_ON"}}}
EOF
# A free line rests at the level power on leaves it at (powered): only the
# boot's power off drives it low.
sim_pull 0 1

# One -F boot as the boot unit runs it, against the simulator behind link; its log in log.
boot() {  # link, log
  TARNWICK_ROOT=$ROOT BT_UART=$(readlink -f "$1") TARNWICK_STRICT=1 TARNWICK_WAIT_MS=5000 \
    TARNWICK_STANDIN_FIRMWARE=1 TARNWICK_LOG=$2 timeout 120 "$TARNWICK" -F boot >/dev/null 2>"$2.err"
}

# Two boots; the second's log in /tmp/<name>-2.log.
double_boot() {  # name, link
  local run status
  for run in 1 2; do
    boot "$2" "/tmp/$1-$run.log"
    status=$?
    expect_eq "$1: boot $run status" 0 "$status"
    [ "$status" -eq 0 ] || cat "/tmp/$1-$run.log" "/tmp/$1-$run.log.err"
  done
  [[ "$(cat "/tmp/$1-1.log")" != *"Controller answered"* ]] || fail "$1: the first boot recovered"
}

start_sim /tmp/bt-powered --model broadcom --wire --power-line "$GPIO_SYSFS/sim_gpio0/value"
double_boot powered /tmp/bt-powered
[[ "$(cat /tmp/powered-2.log)" != *"Controller answered"* ]] ||
  fail "powered: the second boot needed a recovery: $(grep 'Controller answered' /tmp/powered-2.log)"
expect_has "powered: power line" "Power-off line is $ROOT/dev/${GPIO_CHIP##*/} line 0" "$(cat /tmp/powered-2.log)"

# The same controller without the line keeps its speed from one boot to the next.
start_sim /tmp/bt-unpowered --model broadcom --wire
double_boot unpowered /tmp/bt-unpowered
expect_has "unpowered: the second boot recovered" "$RECOVERED" "$(cat /tmp/unpowered-2.log)"

# chip:line: the line comes off and on again on the simulated wire, and the
# name the controller was given is gone.
# The simulator's trace says when it felt the line.
sim_pull 1 1
background "$SIM" --link /tmp/bt-sense --model broadcom --trace --power-line "$GPIO_CHIP:BT_SENSE" 2>/tmp/sense.trace
wait_for 20 test -e /tmp/bt-sense || fail "chip:line: tarnwick-sim did not start: $(cat /tmp/sense.trace)"
pty=$(readlink -f /tmp/bt-sense)
mkdir -p /tmp/empty
name() { TARNWICK_ROOT=/tmp/empty TARNWICK_WAIT_MS=5000 timeout 30 "$TARNWICK" -c "device -d $pty
$1
hci localName" 2>&1 | grep '^Local Name'; }
expect_eq "chip:line: name set" "Local Name: changed" "$(name "bcm -n changed")"
sim_pull 1 0
sim_pull 1 1
wait_for 20 grep -q "sim: power on" /tmp/sense.trace || fail "chip:line: no power cycle felt"
expect_eq "chip:line: name after a power cycle" "Local Name: BCM4350C5" "$(name "true")"
finish
