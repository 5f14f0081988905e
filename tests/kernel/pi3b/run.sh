#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Boots Debian's arm64 kernel on QEMU's Raspberry Pi 3B and runs one guest test
# there: "run.sh <build dir> <source dir> <guest script> [<shared dir>]"
# ("--prepare": only fetch and build). The PL011 (ttyAMA0 in the guest, where
# the board's controller sits) is wired to tarnwick-sim on the host through
# its pty; the console is the mini UART. host/<name>.sh beside the script
# may set SIM_OPTIONS, change the tree (tree FILE, on a copy) and check the
# simulator's record after the guest (after). The guest's init writes the
# script's status on the console behind this run's token: 0 passes, 77 skips,
# anything else fails, and so does a guest that ends without one or outlives
# its bound (TARNWICK_KERNEL_TIMEOUT seconds, 300 unless set).
set -uo pipefail
BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
SCRIPT=$3
CACHE=$BUILD/kernel-pi3b
BOUND=${TARNWICK_KERNEL_TIMEOUT:-300}
FIRMWARE=BCM43430A1.hcd

. "$SOURCE/tests/kernel/harness.sh"

prepare_or_skip "the Pi 3B guest" "$SOURCE/tests/kernel/pi3b/prepare.sh" "$CACHE" "$SOURCE"

# The program as built for the board: the arm64 preset's build, brought up to
# date by the preparation, at its installed place in each guest with the
# shipped board files.
arm64=$SOURCE/build/arm64
if [ "$SCRIPT" = --prepare ]; then
  command -v aarch64-linux-gnu-g++ >/dev/null ||
    skip "aarch64-linux-gnu-g++ is missing (Debian package crossbuild-essential-arm64)"
  (cd "$SOURCE" && { [ -f "$arm64/CMakeCache.txt" ] || cmake --preset arm64; } &&
    cmake --build --preset arm64 --target tarnwick) >"$CACHE/arm64-build.log" 2>&1 ||
    { cat "$CACHE/arm64-build.log" >&2; echo "FAIL: the arm64 build" >&2; exit 1; }
  exit 0
fi
[ "$(od -An -tx1 -j18 -N2 "$arm64/tarnwick" 2>/dev/null | tr -d ' ')" = b700 ] ||
  skip "no arm64 build of tarnwick in $arm64 (kernel.pi3b_prepare makes it)"
sim=$BUILD/sim/tarnwick-sim
[ -x "$sim" ] || skip "no simulator at $sim"
shared=${TARNWICK_SHARED_DIR:-${4:-$SOURCE/../shared}}
hcd=$shared/fixtures/hcd/$FIRMWARE
[ -f "$hcd" ] || skip "no $FIRMWARE in $shared/fixtures/hcd (set TARNWICK_SHARED_DIR)"

run=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-pi3b.XXXXXX")
SIM_PID=""
trap '[ -z "$SIM_PID" ] || kill "$SIM_PID" 2>/dev/null; rm -rf "$run"' EXIT

# The test's host side: what the simulator is, what the tree is.
SIM_OPTIONS=(--model broadcom)
tree() { :; }
after() { :; }
name=$(basename "$SCRIPT" _test.sh)
host=$(dirname "$SCRIPT")/../host/$name.sh
[ ! -f "$host" ] || . "$host"
cp "$CACHE/bcm2837-rpi-3-b.dtb" "$run/tree.dtb"
tree "$run/tree.dtb" || { echo "FAIL: the test's changes to the tree did not apply" >&2; exit 1; }

# What this run adds to the prepared initramfs: the program, the firmware, the
# test scripts and their settings.
stage=$run/stage
mkdir -p "$stage/usr/bin" "$stage/usr/share/tarnwick" "$stage/lib/firmware/brcm" "$stage/run/tarnwick" \
  "$stage/src/tests/kernel/pi3b"
cp "$arm64/tarnwick" "$stage/usr/bin/"
cp -r "$SOURCE/data/boards" "$stage/usr/share/tarnwick/"
cp "$hcd" "$stage/lib/firmware/brcm/"
cp -r "$SOURCE/tests/kernel/guest" "$stage/src/tests/kernel/"
cp -r "$SOURCE/tests/kernel/pi3b/guest" "$stage/src/tests/kernel/pi3b/"
token=$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')
{
  printf 'export TARNWICK_SOURCE_DIR=/src TARNWICK_BUILD_DIR=/usr/bin TARNWICK_SHARED_DIR=\n'
  printf 'export TARNWICK_GUEST_TEST=%q TARNWICK_RUN_TOKEN=%q CI=%q\n' \
    "/src/tests/kernel/pi3b/guest/$(basename "$SCRIPT")" "$token" "${CI:-}"
} >"$stage/run/tarnwick/env.sh"
(cd "$stage" && find . | cpio -o -H newc --quiet) | cat "$CACHE/initramfs.cpio" - >"$run/initramfs.cpio"

"$sim" "${SIM_OPTIONS[@]}" --link "$run/bt" --trace 2>"$run/sim.trace" >/dev/null &
SIM_PID=$!
for _ in $(seq 100); do [ -e "$run/bt" ] && break; sleep 0.1; done
[ -e "$run/bt" ] || { echo "FAIL: tarnwick-sim did not start" >&2; exit 1; }

started=$(date +%s)
# The first serial port is the PL011, the second the mini UART. The board's
# four cores share one host thread: one thread each took 100 s instead of 3 s
# for the same guest on two loaded host cores.
timeout -k 5 "$BOUND" qemu-system-aarch64 -M raspi3b -accel tcg,thread=single -display none -no-reboot -monitor none \
  -kernel "$CACHE/Image" -dtb "$run/tree.dtb" -initrd "$run/initramfs.cpio" \
  -append "console=ttyS1 loglevel=4 panic=-1 rdinit=/init mitigations=off" \
  -chardev "serial,id=bt,path=$(readlink -f "$run/bt")" -serial chardev:bt \
  -chardev "file,id=console,path=$run/console.log" -serial chardev:console </dev/null >&2
status=$?
# The simulator writes what it recorded as it ends.
kill "$SIM_PID" 2>/dev/null
wait "$SIM_PID" 2>/dev/null
SIM_PID=""
tr -d '\r' <"$run/console.log" >&2
echo "kernel: Pi 3B guest ran $(($(date +%s) - started)) s" >&2
result=$(tr -d '\r' <"$run/console.log" | sed -n "s/^tarnwick-guest-status $token \([0-9]*\)\$/\1/p" | tail -n 1)
if [ -z "$result" ] && ! grep -q '^init: running' "$run/console.log"; then
  [ "$status" -eq 124 ] || [ "$status" -eq 137 ] || skip "QEMU did not start the guest (exit status $status, see above)"
fi
# What the controller last received, for a run that failed.
sim_tail() {
  echo "the simulator's last packets:" >&2
  grep -v ' 01 4C FC ' "$run/sim.trace" | tail -n 20 >&2
}
case $status in
  124 | 137) sim_tail; echo "FAIL: the guest did not finish within $BOUND s" >&2; exit 1 ;;
esac
case $result in
  0)
    after || { echo "FAIL: the simulator's record" >&2; exit 1; }
    exit 0 ;;
  77) exit 77 ;;
  "") sim_tail; echo "FAIL: the guest ended without reporting a result" >&2 ;;
  *) sim_tail; echo "FAIL: the guest test exited $result" >&2 ;;
esac
exit 1
