# SPDX-License-Identifier: Apache-2.0
# hci-user:N on the kernel's own controllers: btvirt's hci0 answers reset and
# info through the user channel as btvirt does over a UART, a Broadcom download
# reaches a simulated controller that btattach gave the kernel byte for byte as
# over its own line, and on close each controller is the kernel's again.
. "$TARNWICK_SOURCE_DIR/tests/kernel/guest/lib.sh"
bluetooth_up
background btvirt -l1
background btvirt -s -l0
wait_for 20 controller_listed 0 || { echo "FAIL: btvirt made no hci0"; exit 1; }
wait_for 20 test -S /tmp/bt-server-bredrle || { echo "FAIL: btvirt -s did not listen"; exit 1; }
background socat PTY,link=/tmp/btv,raw,echo=0 UNIX-CONNECT:/tmp/bt-server-bredrle
wait_for 20 test -e /tmp/btv || { echo "FAIL: socat made no pty"; exit 1; }

# What a run prints on standard output, less the line that names the device.
run() {  # root, device command, script
  TARNWICK_ROOT=$1 timeout 60 "$TARNWICK" -c "$2
$3" 2>>/tmp/stderr.log | grep -v '^Opening '
  echo "status ${PIPESTATUS[0]}"
}
user_root() {  # dir, index
  make_root "$1" 10-kernel="{\"entries\": [{\"name\": \"KolvaBTMgmt\", \"driver\": \"mgmt:$2\"},
    {\"name\": \"KolvaBTHci\", \"driver\": \"hci-user:$2\"}]}"
}
user_root /tmp/user0 0
mkdir -p /tmp/uart

# Reset, info and a raw command: the same answers both ways, each from its own
# controller (btvirt gives every controller an address of its own).
script='hci reset
hci info
hci cmd 0x1001'
uart=$(run /tmp/uart "device -d /tmp/btv" "$script")
user=$(run /tmp/user0 "device -D" "$script
device -C")
expect_has "reset through hci-user:0" "Issued HCI Reset" "$user"
address=$(controller_info 0 | sed -n 's/^\taddr \([^ ]*\).*/\1/p' | tr 'A-F' 'a-f')
expect_has "hci0's own address" "Bluetooth Address:             $address" "$user"
mask() { sed 's/^Bluetooth Address: .*/Bluetooth Address: (masked)/'; }
expect_eq "hci-user:0 against the UART" "$(mask <<<"$uart")" "$(mask <<<"$user")"

# Given back at the close, while the program goes on: the kernel powers hci0
# up, and then the channel opens anew.
mkfifo /tmp/commands
TARNWICK_ROOT=/tmp/user0 timeout 60 "$TARNWICK" </tmp/commands >/tmp/prompt.out 2>/tmp/prompt.err &
program=$!
exec 3>/tmp/commands
printf 'device -D\nhci reset\ndevice -C\necho closed\n' >&3
wait_for 30 grep -q closed /tmp/prompt.err || fail "no close through hci-user:0"
out=$(btmgmt --index 0 power on 2>&1)
expect_has "hci0 powered by the kernel after the close" "settings: powered" "$out"
printf 'device -D\nhci reset\n' >&3
exec 3>&-
wait "$program"
expect_eq "resets through hci-user:0, before and after the kernel had it" 2 "$(grep -c "Issued HCI Reset" /tmp/prompt.out)"

# A Broadcom download through the kernel: the simulator behind btattach gets
# the same records as a simulator of its own over its line.
hcd=$SHARED/fixtures/hcd/BCM4343A2.hcd
if [ ! -f "$hcd" ]; then
  [ -z "${CI:-}" ] || { echo "FAIL: $hcd is missing"; exit 1; }
  echo "SKIP: $hcd is missing"
  exit 77
fi
"$SIM" --model broadcom --link /tmp/bt-kernel --trace 2>/tmp/kernel.trace &
PIDS+=($!)
"$SIM" --model broadcom --link /tmp/bt-uart --trace 2>/tmp/uart.trace &
PIDS+=($!)
wait_for 20 test -e /tmp/bt-kernel -a -e /tmp/bt-uart || { echo "FAIL: no simulators"; exit 1; }
background btattach -B /tmp/bt-kernel -P h4
wait_for 30 controller_listed 1 || { echo "FAIL: btattach gave the kernel no hci1"; cat /tmp/kernel.trace; exit 1; }
user_root /tmp/user1 1
uart=$(run /tmp/uart "device -d /tmp/bt-uart" "bcm -w $hcd")
user=$(run /tmp/user1 "device -D" "bcm -w $hcd
device -C")
expect_eq "download through hci-user:1 against the UART" "$uart" "$user"
expect_eq "download status" "status 0" "$(tail -n 1 <<<"$user")"
vendor() { grep -E '^sim: command 01 [0-9A-F]{2} FC' "$1"; }
records=$(vendor /tmp/uart.trace | wc -l)
[ "$records" -gt 10 ] || fail "the download sent $records vendor commands"
expect_eq "vendor commands through the kernel" "$(vendor /tmp/uart.trace | md5sum)" "$(vendor /tmp/kernel.trace | md5sum)"
out=$(btmgmt --index 1 power on 2>&1)
expect_has "hci1 powered by the kernel after the download" "settings: powered" "$out"
[ "$FAILURES" -eq 0 ] || cat /tmp/stderr.log
finish
