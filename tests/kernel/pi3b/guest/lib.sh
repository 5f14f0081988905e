# SPDX-License-Identifier: Apache-2.0
# Shared by the Pi 3B guest tests: the x86 guests' helpers, then what differs
# on the Pi. Everything is in the initramfs: the program installed under /usr,
# BCM43430A1.hcd in /lib/firmware/brcm, the kernel's modules under /lib/modules.
# The controller is tarnwick-sim on the host, behind the PL011.
. "$TARNWICK_SOURCE_DIR/tests/kernel/guest/lib.sh"
unset SIM
PL011=/soc/serial@7e201000
NODE=$PL011/bluetooth
FIRMWARE=/lib/firmware/brcm/BCM43430A1.hcd
# What host/<name>.sh gives the simulator.
SIM_ADDRESS=43:43:A1:12:1F:AC
# The same as hci info prints it.
SIM_ADDRESS_LOWER=43:43:a1:12:1f:ac

kmod() {
  modprobe "$@" || { echo "FAIL: cannot load $*"; exit 1; }
}

# The tree node a sysfs device stands for, as a path in the tree.
of_node() {  # sysfs device folder
  local node
  node=$(readlink -f "$1/of_node") || return 1
  echo "${node#/sys/firmware/devicetree/base}"
}

# A named line of the SoC's GPIO chip (pinctrl-bcm2835) as the kernel shows it
# in debugfs: "<consumer> <direction> <level>", nothing while it is free.
soc_gpio() {  # line name
  sed -n "s/^ gpio-[0-9]* ($1 *|\([^ ]*\) *) \([a-z]*\) \([a-z]*\).*/\1 \2 \3/p" /sys/kernel/debug/gpio
}

# The helpers ask "mountpoint -q DIR"; busybox has no mountpoint.
mountpoint() {  # -q, folder
  grep -q "^[^ ]* $2 " /proc/mounts
}
