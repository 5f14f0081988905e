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

# Polls a command (0.1 s apart) until it succeeds or the seconds pass.
wait_for() {  # seconds, command...
  local tries=$(($1 * 10))
  shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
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
