# SPDX-License-Identifier: Apache-2.0
# Sourced by ../run.sh for the booted-Debian guests (TARNWICK_GUEST_SETUP):
# guest_prepare makes the root and the packages (prepare.sh); guest_start
# boots that root instead of the harness's initramfs, with the kernel's
# modules over 9p and a 16550 as ttyS1 whose other end is tarnwick-sim on
# this host.
#
# How ttyS1 reaches the simulator: QEMU's serial model takes its modem lines
# from its backend. A tty backend (the simulator's pty itself) would carry
# the guest's speed to the pty, but a pty has no modem lines: TIOCMGET fails,
# QEMU 7.2 reads that as every line low, CTS stays low, and under the RTS/CTS
# flow control the program asks for the 8250 driver holds every byte back.
# QEMU's own pty backend has no modem lines to report, so the UART keeps CTS
# up as at reset; socat relays that pty to the simulator's. The guest's speed
# stops at QEMU then, so the simulator runs without its wire model.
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
# that goes away) and the relay, then touches "sim.stopped".
host_requests() {
  local done=0 line
  while kill -0 "$sim_pid" 2>/dev/null; do
    [ -n "${relay_pid:-}" ] || start_relay
    if [ -f "$run/host" ]; then
      while read -r line; do
        case $line in
          stop-sim)
            kill "$sim_pid" ${relay_pid:-} 2>/dev/null
            wait "$sim_pid" 2>/dev/null
            touch "$run/sim.stopped" ;;
        esac
      done < <(tail -n +"$((done + 1))" "$run/host")
      done=$(wc -l <"$run/host")
    fi
    sleep 0.2
  done
}

# Once QEMU has made its pty (the ptmx it holds names its index), relays it
# to the simulator's.
start_relay() {
  local qemu fd index
  qemu=$(pgrep -f "^qemu-system-x86_64 .*path=$run,mount_tag=run" | head -n 1)
  [ -n "$qemu" ] || return 0
  for fd in /proc/"$qemu"/fd/*; do
    [ "$(readlink "$fd")" = /dev/ptmx ] || continue
    index=$(sed -n 's/^tty-index:[[:space:]]*//p' "/proc/$qemu/fdinfo/${fd##*/}")
  done
  [ -n "${index:-}" ] || return 0
  socat "/dev/pts/$index,rawer" "$(readlink -f "$run/bt"),rawer" 2>>"$run/sim.log" &
  relay_pid=$!
  echo "$relay_pid" >"$run/relay.pid"
}

guest_start() {
  local debian=$CACHE/debian sim=$BUILD/sim/tarnwick-sim
  [ -x "$sim" ] || skip "$sim is not built"
  command -v socat >/dev/null || skip "socat is missing (Debian package socat)"
  {
    printf 'export TARNWICK_DEBIAN_DEBS=%q TARNWICK_DEBIAN_UPGRADE_DEBS=%q\n' "$debian/debs" "$debian/debs-upgrade"
    printf 'export TARNWICK_DEBIAN_BAUD_BASE=%q\n' "$DEBIAN_UART_BAUD_BASE"
  } >>"$run/env.sh"
  # The sample board's controller.
  "$sim" --model broadcom --link "$run/bt" >"$run/sim.out" 2>"$run/sim.log" &
  sim_pid=$!
  local tries=200
  while [ ! -e "$run/bt" ] && [ "$tries" -gt 0 ]; do sleep 0.1; tries=$((tries - 1)); done
  [ -e "$run/bt" ] || { cat "$run/sim.log" >&2; echo "FAIL: tarnwick-sim did not start" >&2; exit 1; }
  host_requests >/dev/null 2>&1 &
  host_watcher=$!
  trap 'kill "$sim_pid" "$host_watcher" $(cat "$run/relay.pid" 2>/dev/null) 2>/dev/null; rm -rf "$run"' EXIT
  share modules "$CACHE/root/lib/modules" ",readonly=on"
  args+=(-drive "file=$debian/root.img,if=virtio,format=raw,snapshot=on"
    -chardev pty,id=bt -device "isa-serial,chardev=bt,index=1,baudbase=$DEBIAN_UART_BAUD_BASE")
  initrd=$debian/initramfs.cpio
  append="console=ttyS0 loglevel=4 panic=-1 rdinit=/init mitigations=off systemd.show_status=false"
}
