# SPDX-License-Identifier: Apache-2.0
# With the Bluetooth node enabled the kernel's serial bus takes the PL011 and
# no tty exists; vendor trees ship the node disabled for a user-space attach,
# so this run's copy of the tree does the same.
SIM_OPTIONS=(--model broadcom --manufacturer 15 --lmp-subversion 0x2209 --address 43:43:A1:12:1F:AC)
tree() {
  fdtput -t s "$1" /soc/serial@7e201000/bluetooth status disabled
}
SIM_OPTIONS+=(--firmware-out "$run/download.hcd")
# The boot downloaded the fixture from the guest's firmware folder, record for record.
after() {
  cmp "$run/download.hcd" "$hcd" && return 0
  echo "the download the simulator received is not $FIRMWARE" >&2
  return 1
}
