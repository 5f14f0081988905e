#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Boots Debian's kernel in QEMU and runs one guest test script there:
# "run.sh <build dir> <source dir> <guest script> [<shared dir>]" ("--prepare":
# only fetch and build). The script's exit status
# comes back through QEMU's isa-debug-exit device: 0 passes, 77 skips, anything
# else fails, and so does a guest that ends without one or outlives its bound
# (TARNWICK_KERNEL_TIMEOUT seconds, 300 unless set: a loaded two-core machine
# has taken 160 s for the longest).
set -uo pipefail
BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
SCRIPT=$3
CACHE=$BUILD/kernel
BOUND=${TARNWICK_KERNEL_TIMEOUT:-300}

. "$SOURCE/tests/kernel/harness.sh"

prepare_or_skip "the kernel" "$SOURCE/tests/kernel/prepare.sh" "$CACHE" "$SOURCE"
# A guest with a root of its own (TARNWICK_GUEST_SETUP, set by its tests)
# prepares it here and adds to QEMU's arguments below (guest_start).
initrd=$CACHE/initramfs.cpio
append="console=ttyS0 loglevel=4 panic=-1 rdinit=/init mitigations=off"
guest_start() { :; }
qemu_env=()  # what QEMU's environment gains (guest_start)
if [ -n "${TARNWICK_GUEST_SETUP:-}" ]; then
  . "$TARNWICK_GUEST_SETUP"
  guest_prepare
fi
[ "$SCRIPT" != --prepare ] || exit 0

# The fixtures: TARNWICK_SHARED_DIR, else the build's own setting (fourth argument).
shared=${TARNWICK_SHARED_DIR:-${4:-$SOURCE/../shared}}
[ -d "$shared" ] && shared=$(cd "$shared" && pwd) || shared=""
run=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-kernel.XXXXXX")
trap 'rm -rf "$run"' EXIT
{
  printf 'export TARNWICK_SOURCE_DIR=%q TARNWICK_BUILD_DIR=%q TARNWICK_SHARED_DIR=%q\n' "$SOURCE" "$BUILD" "$shared"
  printf 'export TARNWICK_KERNEL_ROOT=%q TARNWICK_GUEST_TEST=%q CI=%q\n' "$CACHE/root" "$SCRIPT" "${CI:-}"
} >"$run/env.sh"

# Read-only 9p shares at the host's paths; the run folder is the guest's way back.
args=()
share() {  # tag, path, extra options
  args+=(-virtfs "local,path=$2,mount_tag=$1,security_model=none,id=$1$3")
}
share usr /usr ",readonly=on"
share run "$run" ""
share source "$SOURCE" ",readonly=on"
share build "$BUILD" ",readonly=on"
[ -z "$shared" ] || share shared "$shared" ",readonly=on"
guest_start

# Two UARTs wired to each other, the ports of a PCI card (real 8250 ports with
# modem lines, which the kernel's Broadcom driver needs and a pty lacks): a
# test bridges a simulator onto one and hands the other to the kernel. The
# second end connects once QEMU runs (a connect at start-up carries nothing).
args+=(-chardev "socket,id=uart_a,path=$run/uart.sock,server=on,wait=off"
  -chardev "socket,id=uart_b,path=$run/uart.sock,reconnect=1" -device "pci-serial-2x,chardev1=uart_a,chardev2=uart_b")

# What the guest needs: its script's "# guest: cpus=N memory=MB" line (CTest
# reads the same line to count the guest's processors), 2 and 1024 unless given.
needs=$(grep -m1 '^# guest:' "$SCRIPT" 2>/dev/null)
cpus=2
memory=1024
[[ "$needs" =~ cpus=([0-9]+) ]] && cpus=${BASH_REMATCH[1]}
[[ "$needs" =~ memory=([0-9]+) ]] && memory=${BASH_REMATCH[1]}

started=$(date +%s)
# The guest runs nothing but the test: no speculation mitigations, which cost
# most under emulation. Its virtual CPUs share one host thread: on a busy
# two-core machine a thread each made a guest take 85 s instead of 11 s.
timeout -k 5 "$BOUND" env "${qemu_env[@]}" qemu-system-x86_64 -accel tcg,thread=single -cpu max -smp "$cpus" -m "$memory" \
  -display none -no-reboot -monitor none -serial stdio \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -kernel "$CACHE/vmlinux" -initrd "$initrd" -append "$append" \
  "${args[@]}" </dev/null
status=$?
echo "kernel: guest ran $(($(date +%s) - started)) s" >&2
# QEMU itself exits 1 when it cannot start: only a guest that reached its
# init and wrote its test's status down has a result.
if [ ! -f "$run/started" ] && [ "$status" -ne 124 ] && [ "$status" -ne 137 ]; then
  skip "QEMU did not start the guest (exit status $status, see above)"
fi
result=$(cat "$run/status" 2>/dev/null)
case $status in
  1) [ "$result" = 0 ] && exit 0 ;;
  155) [ "$result" = 77 ] && exit 77 ;;
esac
case $status in
  124 | 137) echo "FAIL: the guest did not finish within $BOUND s" >&2 ;;
  0) echo "FAIL: the guest ended without reporting a result" >&2 ;;
  *) echo "FAIL: the guest test exited ${result:-without a status} (QEMU $status)" >&2 ;;
esac
exit 1
