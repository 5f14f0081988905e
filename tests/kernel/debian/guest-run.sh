#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Run by guest-test.service once the booted Debian is up: runs the
# guest's test script and hands its exit status to QEMU (isa-debug-exit).
. /mnt/run/env.sh
export PATH=/usr/sbin:/usr/bin HOME=/root TMPDIR=/tmp
cd /tmp
echo "guest: systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') is $(ps -o comm= -p 1) (PID 1), running $TARNWICK_GUEST_TEST"
bash "$TARNWICK_GUEST_TEST"
status=$?
echo "guest: $TARNWICK_GUEST_TEST exited $status"
echo "$status" >/mnt/run/status
sync
printf "\\$(printf %03o "$status")" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
