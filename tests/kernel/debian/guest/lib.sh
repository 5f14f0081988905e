# SPDX-License-Identifier: Apache-2.0
# Sourced first by each tests/kernel/debian/guest/*_test.sh: the harness's
# lib.sh, and what a booted Debian adds. The test runs as root under systemd
# (PID 1) on a Debian root whose writes are thrown away at the end; ttyS1 is
# a 16550 wired to tarnwick-sim on the host.
. "$TARNWICK_SOURCE_DIR/tests/kernel/guest/lib.sh"
# The kernel's modules are the root's own here.
TARNWICK_KERNEL_ROOT=/
UART=/dev/ttyS1

# The package as a user installs it: apt-get install ./tarnwick_<version>_<arch>.deb.
install_package() {  # folder of the packages (the current version unless given)
  local debs=${1:-$TARNWICK_DEBIAN_DEBS} deb
  deb=$(ls "$debs"/tarnwick_*.deb)
  (cd "$debs" && apt-get install -y "./${deb##*/}") >/tmp/apt.log 2>&1 ||
    { cat /tmp/apt.log; echo "FAIL: apt-get install ./${deb##*/}"; exit 1; }
}

# The sample board as the package ships it, with a Broadcom patch as its
# firmware file in the distribution's folder, on ttyS1 at a clock that makes
# the board's speeds exact.

sample_board() {
  local patch=$SHARED/fixtures/hcd/BCM4345C0.hcd
  if [ ! -f "$patch" ]; then
    [ -n "${CI:-}" ] && { echo "FAIL: $patch is missing (CI is set)"; exit 1; }
    echo "SKIP: $patch is missing"
    exit 77
  fi
  mkdir -p /etc/tarnwick /lib/firmware/brcm
  cp -r /usr/share/tarnwick/sample-board/etc/tarnwick/registry /etc/tarnwick/
  cp "$patch" /lib/firmware/brcm/BCM4350C5.hcd
  setserial "$UART" baud_base "$TARNWICK_DEBIAN_BAUD_BASE" || { echo "FAIL: setserial $UART"; exit 1; }
}

# What the simulator received on its wire (its record, --trace: a line a
# packet, with the speed it came at): the speeds of the commands in the order
# they changed, and the packets of bytes that made no packet (noise).
sim_command_speeds() { sed -n 's/^sim: command .* @ [0-9.]* s \([0-9]*\) baud$/\1/p' /mnt/run/sim.log | uniq | tr '\n' ' '; }
sim_noise() { grep '^sim: noise ' /mnt/run/sim.log; }

# Asks the host to end the simulator and waits until it has.
stop_simulator() {
  echo stop-sim >>/mnt/run/host
  wait_for 20 test -e /mnt/run/sim.stopped || { echo "FAIL: the host did not stop the simulator"; exit 1; }
}

# The unit's state, "active", "failed", ...
unit_state() { systemctl is-active "$1" 2>/dev/null; }
unit_is() { [ "$(unit_state "$1")" = "$2" ]; }  # unit, state

# What the program logged since boot (journald, its identifier).
program_log() { journalctl -b -q -o cat -t org.tarnwick.bluetooth 2>/dev/null; }
