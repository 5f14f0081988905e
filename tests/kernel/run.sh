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

# Under CI a test that cannot run is a failure, not a skip.
skip() {
  if [ -n "${CI:-}" ]; then
    echo "FAIL (CI is set): $*" >&2
    exit 1
  fi
  echo "SKIP: $*" >&2
  exit 77
}

bash "$SOURCE/tests/kernel/prepare.sh" "$CACHE" "$SOURCE" >&2
status=$?
[ "$status" -eq 77 ] && skip "the kernel could not be prepared (see above)"
[ "$status" -eq 0 ] || exit "$status"
# A guest with a root of its own (TARNWICK_GUEST_SETUP, set by its tests)
# prepares it here and adds to QEMU's arguments below (guest_start).
initrd=$CACHE/initramfs.cpio
append="console=ttyS0 loglevel=4 panic=-1 rdinit=/init mitigations=off"
guest_start() { :; }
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

# What the guest needs: its script's "# guest: cpus=N memory=MB" line (CTest
# reads the same line to count the guest's processors), 2 and 1024 unless given.
needs=$(grep -m1 '^# guest:' "$SCRIPT" 2>/dev/null)
cpus=2
memory=1024
[[ "$needs" =~ cpus=([0-9]+) ]] && cpus=${BASH_REMATCH[1]}
[[ "$needs" =~ memory=([0-9]+) ]] && memory=${BASH_REMATCH[1]}

started=$(date +%s)
# The guest runs nothing but the test: no speculation mitigations, which cost
# most under emulation.
timeout -k 5 "$BOUND" qemu-system-x86_64 -accel tcg,thread=multi -cpu max -smp "$cpus" -m "$memory" \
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
