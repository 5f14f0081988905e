# SPDX-License-Identifier: Apache-2.0
# Sourced by ../run.sh for the booted-Debian guests (TARNWICK_GUEST_SETUP):
# guest_prepare makes the root and the packages (prepare.sh); guest_start
# boots that root instead of the harness's initramfs, with the kernel's
# modules over 9p and a 16550 as ttyS1 whose other end is tarnwick-sim on
# this host.
#
# How ttyS1 reaches the simulator: QEMU's tty backend (-chardev serial) on
# the simulator's pty applies every line setting the guest's 8250 driver
# makes (speed included) to the pty, where the simulator's wire model reads
# it. QEMU's serial model takes its modem lines from that backend, and a pty
# has none: TIOCMGET fails, QEMU 7.2 reads that as every line low, CTS stays
# low, and under the RTS/CTS flow control the program asks for the 8250 driver
# holds every byte back. Declaring the port a UART with automatic flow control
# (setserial uart 16750) changes nothing there: the 6.1 kernel's 8250 driver
# never tells the serial core that the hardware watches CTS, so the core still
# stops on CTS low. So QEMU runs with tarnwick_pty_modem_lines preloaded
# (TARNWICK_PTY_MODEM_LINES_LIB), which answers TIOCMGET on a pty with CTS,
# DSR and DCD up, as a cable to a device that is always ready.
#
# The UART's clock: QEMU's serial model runs at baudbase / divisor and so does
# the guest's 8250 driver at baud_base / divisor (the guest's setserial sets
# the same baud_base). 72 MHz / 16 divides into 3000000 (24) and 115200 (625)
# exactly.
DEBIAN_UART_BAUD_BASE=72000000

# Only kernel.debian_prepare (--prepare) makes them: the guests, which
# require it, read the packages while they run, so nothing rebuilds them then.
guest_prepare() {
  if [ "$SCRIPT" != --prepare ]; then
    [ -f "$CACHE/debian/ready" ] || skip "the Debian root and packages are not made (kernel.debian_prepare)"
    return
  fi
  bash "$SOURCE/tests/kernel/debian/prepare.sh" "$CACHE" "$SOURCE"
  local status=$?
  [ "$status" -eq 77 ] && skip "the Debian root could not be made (see above)"
  [ "$status" -eq 0 ] || exit "$status"
}

# The guest asks the host for what it cannot do itself by writing a line to
# the run folder's "host" file: "stop-sim" ends the simulator (a controller
# that goes away), then touches "sim.stopped".
host_requests() {
  local done=0 line
  while kill -0 "$sim_pid" 2>/dev/null; do
    if [ -f "$run/host" ]; then
      while read -r line; do
        case $line in
          stop-sim)
            kill "$sim_pid" 2>/dev/null
            wait "$sim_pid" 2>/dev/null
            touch "$run/sim.stopped" ;;
        esac
      done < <(tail -n +"$((done + 1))" "$run/host")
      done=$(wc -l <"$run/host")
    fi
    sleep 0.2
  done
}

guest_start() {
  local debian=$CACHE/debian sim=$BUILD/sim/tarnwick-sim
  [ -x "$sim" ] || skip "$sim is not built"
  local modem_lines=${TARNWICK_PTY_MODEM_LINES_LIB:-}
  [ -f "$modem_lines" ] || skip "the pty modem-line preload is not built (TARNWICK_PTY_MODEM_LINES_LIB=$modem_lines)"
  {
    printf 'export TARNWICK_DEBIAN_DEBS=%q TARNWICK_DEBIAN_UPGRADE_DEBS=%q\n' "$debian/debs" "$debian/debs-upgrade"
    printf 'export TARNWICK_DEBIAN_BAUD_BASE=%q\n' "$DEBIAN_UART_BAUD_BASE"
  } >>"$run/env.sh"
  # The sample board's controller, at the pace of a real line; its record of
  # what it received, with the speed each packet came at, is the guest's to
  # read (/mnt/run/sim.log).
  "$sim" --model broadcom --wire --trace --link "$run/bt" >"$run/sim.out" 2>"$run/sim.log" &
  sim_pid=$!
  local tries=200
  while [ ! -e "$run/bt" ] && [ "$tries" -gt 0 ]; do sleep 0.1; tries=$((tries - 1)); done
  [ -e "$run/bt" ] || { cat "$run/sim.log" >&2; echo "FAIL: tarnwick-sim did not start" >&2; exit 1; }
  host_requests >/dev/null 2>&1 &
  host_watcher=$!
  trap 'kill "$sim_pid" "$host_watcher" 2>/dev/null; rm -rf "$run"' EXIT
  share modules "$CACHE/root/lib/modules" ",readonly=on"
  args+=(-drive "file=$debian/root.img,if=virtio,format=raw,snapshot=on"
    -chardev "serial,id=bt,path=$run/bt" -device "isa-serial,chardev=bt,index=1,baudbase=$DEBIAN_UART_BAUD_BASE")
  qemu_env+=("LD_PRELOAD=$modem_lines")
  initrd=$debian/initramfs.cpio
  append="console=ttyS0 loglevel=4 panic=-1 rdinit=/init mitigations=off systemd.show_status=false"
}
