# SPDX-License-Identifier: Apache-2.0
# The gpio-sim chip that GPIO tests drive: a chip with named lines comes up,
# its character device exists, and a pull on a simulated wire reads back.
. "$TARNWICK_SOURCE_DIR/tests/kernel/guest/lib.sh"
gpio_sim_chip bt bt-power bt-reset bt-wake
[ -c "$GPIO_CHIP" ] || fail "$GPIO_CHIP is no character device"
expect_eq "label" "gpio-sim.0-node0" "$GPIO_LABEL"
for offset in 0 1 2; do
  expect_eq "line $offset unpulled" 0 "$(cat "$GPIO_SYSFS/sim_gpio$offset/value")"
done
echo pull-up >"$GPIO_SYSFS/sim_gpio2/pull"
expect_eq "line 2 pulled up" 1 "$(cat "$GPIO_SYSFS/sim_gpio2/value")"
names=$(python3 - "$GPIO_CHIP" <<'PY'
# The line names through the character device's v1 line-info call.
import fcntl, struct, sys
GPIO_GET_LINEINFO_IOCTL = 0xC048B402
with open(sys.argv[1], "rb") as chip:
    for offset in range(3):
        info = bytearray(struct.pack("II32s32s", offset, 0, b"", b""))
        fcntl.ioctl(chip, GPIO_GET_LINEINFO_IOCTL, info)
        print(struct.unpack("II32s32s", info)[2].rstrip(b"\0").decode())
PY
)
expect_eq "line names" "bt-power bt-reset bt-wake" "$(echo $names)"
finish
