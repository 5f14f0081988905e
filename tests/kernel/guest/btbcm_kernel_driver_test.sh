# SPDX-License-Identifier: Apache-2.0
# The kernel's own Broadcom driver (hci_uart's bcm protocol with btbcm) as the
# peer of the simulator: it reads the verbose config, the controller features
# and the name, downloads brcm/BCM43430A1.hcd from the firmware folder itself,
# resets and runs its standard start-up; the simulator's record of the
# download is the file byte for byte, BlueZ sees a BR/EDR + LE controller with
# Secure Simple Pairing, and a discovery (inquiry included) meets no refusal.
# The driver needs a UART with modem lines (a pty has none): the simulator is
# bridged onto one of the harness's two wired 8250 ports, the kernel gets the
# other.
. "$TARNWICK_SOURCE_DIR/tests/kernel/guest/lib.sh"
fixture=$SHARED/fixtures/hcd/BCM43430A1.hcd
[ -f "$fixture" ] || { echo "SKIP: shared fixture $fixture not found"; exit 77; }
bluetooth_up
# The kernel looks for brcm/<chip>.hcd in this folder first.
mkdir -p /tmp/fw/brcm
cp "$fixture" /tmp/fw/brcm/
printf /tmp/fw >/sys/module/firmware_class/parameters/path

"$SIM" --model broadcom --lmp-subversion 0x2209 --link /tmp/bt --firmware-out /tmp/download.hcd \
  --trace 2>/tmp/sim.trace &
sim_pid=$!
PIDS+=($sim_pid)
wait_for 20 test -e /tmp/bt || { echo "FAIL: no simulator"; exit 1; }
wired_uarts
# The simulator's end of the wire is held open from here on: a port nobody
# has open receives nothing, and socat may start after the kernel's first
# command.
exec 4<>"${WIRED_UARTS[1]}"
stty -F "${WIRED_UARTS[1]}" raw -echo clocal 115200
background socat FILE:/tmp/bt,raw,echo=0 "FILE:${WIRED_UARTS[1]},raw,echo=0,clocal=1"
background btattach -B "${WIRED_UARTS[0]}" -P bcm
wait_for 120 controller_listed 0 || {
  echo "FAIL: the kernel did not set the controller up"
  dmesg | grep -i bluetooth | tail -20
  head -c 2000 /tmp/sim.trace
  cat /proc/tty/driver/serial
  exit 1
}

log=$(dmesg)
expect_has "the chip id from the verbose config" "BCM: chip id 93" "$log"
expect_has "the chip named by its subversion" "BCM43430A1 (001.002.009) build 0256" "$log"
expect_has "the patch the kernel took" "BCM43430A1 'brcm/BCM43430A1.hcd' Patch" "$log"
[[ "$log" != *"length mismatch"* ]] || fail "a Broadcom read came back short"

info=$(controller_info 0)
expect_has "the simulator's address" "addr 00:11:22:33:44:55 " "$info"
expect_has "settings a BR/EDR + LE controller with SSP offers" "supported settings: powered connectable fast-connectable discoverable bondable link-security ssp br/edr" "$info"
expect_has "LE offered" " le " "$info"
# As bluetoothd does before it powers a controller on.
btmgmt --index 0 ssp on >/dev/null 2>&1
btmgmt --index 0 le on >/dev/null 2>&1
out=$(btmgmt --index 0 power on 2>&1)
expect_has "power on through BlueZ's management" "settings: powered" "$out"
expect_has "SSP and LE on" "ssp br/edr le" "$out"
btmgmt --index 0 find >/tmp/find.out 2>&1
expect_has "discovery started" "Discovery started" "$(cat /tmp/find.out)"
wait_for 30 grep -q "^sim: command 01 01 04 " /tmp/sim.trace || fail "the discovery sent no Inquiry"
wait_for 30 grep -q "^sim: command 01 0C 20 02 01 " /tmp/sim.trace || fail "the discovery enabled no LE scan"

# Neither the set-up, nor the power-on, nor the discovery met a refusal.
refused=$(dmesg | grep -E 'hci0: .*(failed|unexpected|mismatch|timeout)')
expect_eq "commands the kernel saw fail" "" "$refused"

# Tarnwick through the kernel-held controller: info and the chip's firmware
# name through the user channel, a power change through the management
# interface (the channel goes back to the kernel for it), and no speed change
# that would lose the line.
make_root /tmp/kernel 10-kernel='{"entries": [{"name": "KolvaBTMgmt", "driver": "mgmt:0"},
  {"name": "KolvaBTHci", "driver": "hci-user:0"}]}'
TARNWICK_ROOT=/tmp/kernel TARNWICK_LOG=stderr TARNWICK_WAIT_MS=10000 timeout 120 "$TARNWICK" -c "device -D
hci info
bcm -v
bcm -b 3000000
power off
power on
hci info" >/tmp/tarnwick.out 2>/tmp/tarnwick.err
echo "tarnwick exited $?"
out=$(cat /tmp/tarnwick.out)
err=$(cat /tmp/tarnwick.err)
expect_has "hci info through hci-user:0" "Bluetooth Address:             00:11:22:33:44:55" "$out"
[ "$(grep -c '^Bluetooth Address:' /tmp/tarnwick.out)" -eq 2 ] || fail "hci info did not answer before and after the power change: $out $err"
expect_has "bcm -v through hci-user:0" "Chipset is " "$out"
expect_has "bcm -b refused" "bcm -b refused: the kernel's driver holds the line of hci0" "$err"
expect_has "the channel given back" "Giving the HCI user channel of hci0 back to the kernel for the power change" "$err"
expect_has "power off through mgmt:0" "kolvabt_power_off: BT device powered off!" "$err"
expect_has "power on through mgmt:0" "kolvabt_power_on: BT device powered on/reset!" "$err"
expect_has "off said" "bluetooth power is now OFF" "$err"
expect_has "on said" "bluetooth power is now ON" "$err"
[[ "$err" != *"0x11"* && "$err" != *"failed"* ]] || fail "a step failed: $err"
[ "$(grep -c '01 18 FC' /tmp/sim.trace)" -eq 0 ] || fail "a baud-rate command reached the controller"

# The record is written when the simulator ends.
kill "$sim_pid"
wait "$sim_pid"
cmp "$fixture" /tmp/download.hcd || fail "the download the simulator recorded is not the file"
finish
