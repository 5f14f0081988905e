# SPDX-License-Identifier: Apache-2.0
# mgmt:N under the kernel's management interface: Set Powered powers btvirt's
# hci0 off and on, and an index with no controller is kDriverNotFound (the
# kernel takes the command with a count of 0 and answers status 0x11).
. "$TARNWICK_SOURCE_DIR/tests/kernel/guest/lib.sh"
bluetooth_up
background btvirt -l1
wait_for 20 controller_listed 0 || { echo "FAIL: btvirt made no hci0"; exit 1; }
powered() { controller_info 0 | grep -q '^	current settings: .*powered'; }

power() {  # root, on|off
  TARNWICK_ROOT=$1 TARNWICK_LOG=stderr timeout 60 "$TARNWICK" -c "power $2" 2>&1
}
make_root /tmp/mgmt0 10-mgmt='{"entries": [{"name": "KolvaBTMgmt", "driver": "mgmt:0"}]}'
out=$(power /tmp/mgmt0 on)
powered || fail "power on left hci0 unpowered: $out"
out=$(power /tmp/mgmt0 off)
powered && fail "power off left hci0 powered: $out"
out=$(power /tmp/mgmt0 on)
powered || fail "power on again left hci0 unpowered: $out"

make_root /tmp/mgmt7 10-mgmt='{"entries": [{"name": "KolvaBTMgmt", "driver": "mgmt:7"}]}'
out=$(power /tmp/mgmt7 on)
expect_has "status of Set Powered on index 7" "Driver mgmt:7: Set Powered answered status 0x11" "$out"
# kDriverNotFound (before: "cannot send Set Powered: short write" and kDriverIoError, 0x12).
expect_has "code of index 7" "kolvabt_power_on: registry_driver_call returned 0x0000001A" "$out"
[[ "$out" != *"short write"* ]] || fail "the write was taken for a short one: $out"
finish
