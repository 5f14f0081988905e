# SPDX-License-Identifier: Apache-2.0
# Sourced by ../run.sh for the booted-Debian guests (TARNWICK_GUEST_SETUP):
# guest_prepare makes the root and the packages (prepare.sh); guest_start
# boots that root instead of the harness's initramfs, with the kernel's
# modules over 9p and a 16550 as ttyS1 whose other end is the pty of
# "tarnwick-sim --wire" on this host.
#
# The UART's clock: QEMU's serial model runs at baudbase / divisor and so does
# the guest's 8250 driver at baud_base / divisor (the guest's setserial sets
# the same baud_base). 72 MHz / 16 divides into 3000000 (24) and 115200 (625)
# exactly, so both speeds of a bring-up reach the pty unrounded.
DEBIAN_UART_BAUD_BASE=72000000

guest_prepare() {
  bash "$SOURCE/tests/kernel/debian/prepare.sh" "$CACHE" "$SOURCE"
  local status=$?
  [ "$status" -eq 77 ] && skip "the Debian root could not be made (see above)"
  [ "$status" -eq 0 ] || exit "$status"
}

# The guest asks the host for what it cannot do itself by writing a line to
# the run folder's "host" file: "stop-sim" ends the simulator (a controller
# that goes away).
host_requests() {
  local done=0 line
  while kill -0 "$sim_pid" 2>/dev/null; do
    if [ -f "$run/host" ]; then
      while read -r line; do
        case $line in
          stop-sim) kill "$sim_pid" 2>/dev/null ;;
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
  {
    printf 'export TARNWICK_DEBIAN_DEBS=%q TARNWICK_DEBIAN_UPGRADE_DEBS=%q\n' "$debian/debs" "$debian/debs-upgrade"
    printf 'export TARNWICK_DEBIAN_BAUD_BASE=%q\n' "$DEBIAN_UART_BAUD_BASE"
  } >>"$run/env.sh"
  # The sample board's controller; a test may ask for more (TARNWICK_DEBIAN_SIM_OPTIONS).
  # shellcheck disable=SC2086
  "$sim" --model broadcom --wire ${TARNWICK_DEBIAN_SIM_OPTIONS:-} --link "$run/bt" >"$run/sim.out" 2>"$run/sim.log" &
  sim_pid=$!
  local tries=200
  while [ ! -e "$run/bt" ] && [ "$tries" -gt 0 ]; do sleep 0.1; tries=$((tries - 1)); done
  [ -e "$run/bt" ] || { cat "$run/sim.log" >&2; echo "FAIL: tarnwick-sim did not start" >&2; exit 1; }
  host_requests &
  local watcher=$!
  trap 'kill "$sim_pid" "$watcher" 2>/dev/null; rm -rf "$run"' EXIT
  share modules "$CACHE/root/lib/modules" ",readonly=on"
  args+=(-drive "file=$debian/root.img,if=virtio,format=raw,snapshot=on"
    -chardev "serial,id=bt,path=$(readlink -f "$run/bt")"
    -device "isa-serial,chardev=bt,index=1,baudbase=$DEBIAN_UART_BAUD_BASE")
  initrd=$debian/initramfs.cpio
  append="console=ttyS0 loglevel=4 panic=-1 rdinit=/init mitigations=off systemd.show_status=false"
}
