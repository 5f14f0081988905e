# SPDX-License-Identifier: Apache-2.0
# The stock tree but for one line: BT_ON is on the firmware's GPIO expander,
# which QEMU does not emulate, and the kernel's Broadcom driver fails its probe
# (-5) without it; so this run's copy of the tree points shutdown-gpios at
# the free SoC line GPIO16. The simulator keeps the download it received.
SIM_OPTIONS=(--model broadcom --manufacturer 15 --lmp-subversion 0x2209 --address 43:43:A1:12:1F:AC
  --firmware-out "$run/download.hcd")
tree() {
  local gpio
  gpio=$(fdtget "$1" /soc/gpio@7e200000 phandle) &&
    fdtput -t u "$1" /soc/serial@7e201000/bluetooth shutdown-gpios "$gpio" 16 0
}
# The kernel downloaded the fixture itself, record for record.
after() {
  cmp "$run/download.hcd" "$hcd" && return 0
  echo "the download the simulator received is not $FIRMWARE" >&2
  return 1
}
