# SPDX-License-Identifier: Apache-2.0
# Shared by the guest tests: sourced first by each tests/kernel/guest/*_test.sh,
# which runs as root in the guest with the build, source and fixture folders
# at their host paths (read-only) and /tmp writable. Exit 0 passes, 77 skips.
set -uo pipefail
BUILD=$TARNWICK_BUILD_DIR
SOURCE=$TARNWICK_SOURCE_DIR
SHARED=$TARNWICK_SHARED_DIR
TARNWICK=$BUILD/tarnwick
SIM=$BUILD/sim/tarnwick-sim
FAILURES=0
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done' EXIT

fail() {
  echo "FAIL: $*"
  FAILURES=$((FAILURES + 1))
}

expect_eq() {  # what, expected, actual
  [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"
}

expect_has() {  # what, text expected within, actual
  [[ "$3" == *"$2"* ]] || fail "$1: expected [$2] within [$3]"
}

finish() {
  [ "$FAILURES" -eq 0 ] || { echo "$FAILURES failure(s)"; exit 1; }
  echo "ok"
  exit 0
}

# Loads a module of the fetched kernel with what it needs.
kmod() {
  modprobe -d "$TARNWICK_KERNEL_ROOT" "$@" || { echo "FAIL: cannot load $*"; exit 1; }
}

# Polls a command (0.1 s apart) until it succeeds or the seconds pass, by the
# clock: under emulation a try and its pause take far longer than 0.1 s, so a
# count of tries would wait many times the seconds asked for.
wait_for() {  # seconds, command...
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Starts a program in the background; it is ended when the test ends.
background() {
  "$@" &
  PIDS+=($!)
}

# Bluetooth with the virtual controller driver and the H4 line discipline.
# btvirt's crypto goes through AF_ALG; its algorithms are instantiated (and
# self-tested, slow under emulation) once here, or btvirt's first controller
# comes too late and the kernel makes one of its own on /dev/vhci.
bluetooth_up() {
  local m
  for m in hci_vhci hci_uart af_alg algif_hash algif_skcipher cmac ecb; do kmod "$m"; done
  python3 -c '
import socket
for kind, name in (("skcipher", "ecb(aes)"), ("hash", "cmac(aes)")):
    s = socket.socket(socket.AF_ALG, socket.SOCK_SEQPACKET)
    s.bind((kind, name))
    s.close()
' || { echo "FAIL: AF_ALG"; exit 1; }
}

# btmgmt waits for the kernel's answers without a bound of its own.
btmgmt() { timeout 10 /usr/bin/btmgmt "$@"; }

# hciN is known to the kernel's management interface (set up, address read).
controller_listed() {  # index
  btmgmt info 2>/dev/null | grep -q "^hci$1:"
}

# The lines of btmgmt info about hciN.
controller_info() {  # index
  btmgmt info 2>/dev/null | sed -n "/^hci$1:/,/^hci[0-9]*:/p"
}

# A private root whose registry holds the given files: make_root dir name=json...
make_root() {
  local dir=$1
  shift
  mkdir -p "$dir/etc/tarnwick/registry"
  local f
  for f in "$@"; do printf '%s\n' "${f#*=}" >"$dir/etc/tarnwick/registry/${f%%=*}.json"; done
}

# A simulator on a pty with a link at the given path; the rest are its options.
start_sim() {  # link, options...
  local link=$1
  shift
  background "$SIM" --link "$link" "$@"
  wait_for 20 test -e "$link" || { echo "FAIL: tarnwick-sim did not start"; exit 1; }
}

# A gpio-sim chip with one bank of named lines: gpio_sim_chip name line-names...
# Sets GPIO_CHIP (the character device, /dev/gpiochipN), GPIO_LABEL (the
# chip's label, "gpio-sim.0-node0" for the first chip on this kernel) and
# GPIO_SYSFS (the bank's sysfs folder: sim_gpio<offset>/value is what a
# consumer drives, sim_gpio<offset>/pull what the simulated wire pulls to).
gpio_sim_chip() {
  local name=$1 offset=0 line
  shift
  kmod gpio-sim
  mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
  local chip=/sys/kernel/config/gpio-sim/$name
  mkdir -p "$chip/bank0"
  echo "$#" >"$chip/bank0/num_lines"
  for line in "$@"; do
    mkdir "$chip/bank0/line$offset"
    echo "$line" >"$chip/bank0/line$offset/name"
    offset=$((offset + 1))
  done
  echo 1 >"$chip/live" || { echo "FAIL: gpio-sim chip $name did not go live"; exit 1; }
  local device bank
  device=$(cat "$chip/dev_name")
  bank=$(cat "$chip/bank0/chip_name")
  GPIO_CHIP=/dev/$bank
  GPIO_SYSFS=/sys/devices/platform/$device/$bank
  GPIO_LABEL=$(cat /sys/class/gpio/gpiochip*/label | grep "^$device-")
}

# What the GPIO lines of the gpio-sim chip were driven to: the kernel's
# gpio_value trace events, physical levels in the order driven, including the
# level a line is left at just before it is freed (gpio-sim then drops a
# freed line back to its pull, so its sysfs value no longer shows that).
gpio_trace_on() {
  local tracing=/sys/kernel/tracing d
  mountpoint -q $tracing || mount -t tracefs tracefs $tracing || { echo "FAIL: no tracefs"; exit 1; }
  # A small buffer is made at once; the default one takes seconds under emulation.
  echo 64 >$tracing/buffer_size_kb
  echo 1 >$tracing/events/gpio/gpio_value/enable || { echo "FAIL: no gpio_value trace event"; exit 1; }
  # The events name a line by its number in the kernel's global numbering.
  for d in /sys/class/gpio/gpiochip*; do [ "$(cat "$d/label")" != "$GPIO_LABEL" ] || GPIO_BASE=$(cat "$d/base"); done
  [ -n "${GPIO_BASE:-}" ] || { echo "FAIL: no base for $GPIO_LABEL"; exit 1; }
}

gpio_trace_clear() { : >/sys/kernel/tracing/trace; }

# The levels set on a line of the chip, one "<microseconds> <level>" a line.
gpio_sets() {  # offset
  local gpio=$((GPIO_BASE + $1)) line
  local pattern="([0-9]+)\.([0-9]{6}): gpio_value: $gpio set ([01])$"
  while read -r line; do
    [[ "$line" =~ $pattern ]] && echo "$((10#${BASH_REMATCH[1]}${BASH_REMATCH[2]})) ${BASH_REMATCH[3]}"
  done <<<"$(grep -a " gpio_value: $gpio set " /sys/kernel/tracing/trace)"
}

# The levels set on a line since the trace was cleared, "0 1 ...".
gpio_levels() {  # offset
  local levels=() t level
  while read -r t level; do levels+=("$level"); done <<<"$(gpio_sets "$1")"
  echo "${levels[*]}"
}

expect_levels() {  # what, offset, levels
  expect_eq "$1: levels driven on line $2" "$3" "$(gpio_levels "$2")"
}

# A line's level as gpio-sim shows it: the driven level while it is held,
# else its pull.
sim_value() {  # offset
  local v
  read -r v <"$GPIO_SYSFS/sim_gpio$1/value"
  echo "$v"
}

value_is() { [ "$(sim_value "$1")" == "$2" ]; }

expect_value() {  # what, offset, level
  expect_eq "$1: line $2" "$3" "$(sim_value "$2")"
}

sim_pull() {  # offset, 0|1
  if [ "$2" == 1 ]; then echo pull-up; else echo pull-down; fi >"$GPIO_SYSFS/sim_gpio$1/pull"
}

# A private root's <root>/dev/gpiochipN: the chip's own device numbers (the
# program opens chips without following links).
gpio_root_chip() {  # root
  local numbers
  numbers=$(stat -c '%t %T' "$GPIO_CHIP")
  mkdir -p "$1/dev"
  mknod "$1/dev/${GPIO_CHIP##*/}" c $((0x${numbers% *})) $((0x${numbers#* })) || { echo "FAIL: mknod"; exit 1; }
}

# The interactive program on a private root, reading its commands from a
# fifo: shell_start root; shell_send line...; shell_quit. Its standard output
# and error go to /tmp/shell.out and /tmp/shell.err; SHELL_PID is its id.
shell_start() {  # root
  rm -f /tmp/shell.in
  mkfifo /tmp/shell.in
  TARNWICK_ROOT=$1 TARNWICK_LOG=stderr "$TARNWICK" </tmp/shell.in >/tmp/shell.out 2>/tmp/shell.err &
  SHELL_PID=$!
  PIDS+=($!)
  exec 8>/tmp/shell.in
}

shell_send() { printf '%s\n' "$1" >&8; }

# Sends a command line and waits (20 s at most) until it has run: the
# program's echo command, which writes to standard error, answers after it.
SHELL_SYNC=0
shell_run() {  # line
  SHELL_SYNC=$((SHELL_SYNC + 1))
  shell_send "$1"
  shell_send "echo sync $SHELL_SYNC"
  wait_for 20 grep -qx " sync $SHELL_SYNC" /tmp/shell.err || fail "the program did not run: $1"
}

# A child that has ended (it stays a zombie until waited for).
exited() {  # pid
  local state
  read -r state <"/proc/$1/stat" 2>/dev/null || return 0
  [[ "$state" == *") Z "* ]]
}

# Ends it with "quit"; SHELL_STATUS is its exit status.
shell_quit() {
  shell_send quit
  exec 8>&-
  wait_for 20 exited "$SHELL_PID" || { fail "the program did not quit"; kill -KILL "$SHELL_PID"; }
  wait "$SHELL_PID"
  SHELL_STATUS=$?
}
