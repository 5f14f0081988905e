#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fetches what an emulated Raspberry Pi 3B boots: Debian's current arm64
# kernel with the Pi 3B tree of its package, and the arm64 packages of the
# guest's initramfs (busybox, libc, bash, BlueZ's btattach and btmgmt, the
# kernel's Bluetooth modules): "prepare.sh <cache dir> <source dir>".
# Kept in the cache directory and rebuilt only when apt's candidates or this
# recipe change. Exit status 77: this machine cannot do it (skip).
set -euo pipefail
mkdir -p "$1"
CACHE=$(cd "$1" && pwd)
SOURCE=$2
HERE=$SOURCE/tests/kernel/pi3b
. "$SOURCE/tests/kernel/apt.sh"

need_programs qemu-system-aarch64:qemu-system-arm fdtput:device-tree-compiler cpio:cpio depmod:kmod \
  apt-get:apt dpkg-deb:dpkg
dpkg --print-foreign-architectures | grep -qx arm64 ||
  skip "dpkg does not know the arm64 architecture (dpkg --add-architecture arm64 && apt-get update)"

exec 9>"$CACHE/.lock"
flock 9

# The guest's user space, at whatever version apt has now.
packages=(busybox-static libc6 bash libtinfo6 libreadline8 bluez)
# The modules the tests load (the watchdog driver is how the guest powers off).
modules=(hci_uart btbcm bluetooth bcm2835_wdt)
image=$(depends_of linux-image-arm64:arm64 linux-image-)
[ -n "$image" ] || skip "apt knows no linux-image-arm64:arm64 (run apt-get update)"
image=${image%:arm64}
release=${image#linux-image-}
wanted=("$image:arm64")
for p in "${packages[@]}"; do wanted+=("$p:arm64"); done
versions=""
for p in "${wanted[@]}"; do
  v=$(candidate_of "$p")
  [ -n "$v" ] && [ "$v" != "(none)" ] || skip "apt has no candidate for $p (run apt-get update)"
  versions+="$p=$v "
done
stamp="$versions$(cat "$HERE/prepare.sh" "$SOURCE/tests/kernel/apt.sh" "$HERE/init" | sha1sum | cut -c1-12)"
if [ -f "$CACHE/ready" ] && [ "$(cat "$CACHE/ready")" = "$stamp" ]; then
  exit 0
fi
rm -rf "$CACHE/debs" "$CACHE/kernel" "$CACHE/initrd" "$CACHE/ready"
mkdir -p "$CACHE/debs" "$CACHE/kernel" "$CACHE/initrd"
echo "prepare: fetching $image and ${packages[*]} for arm64"
apt_fetch "$CACHE/debs" "${wanted[@]}"

# The kernel: its Image boots as it is; the tree is the one the package ships.
kernel=$CACHE/kernel
dpkg-deb -x "$CACHE"/debs/linux-image-*_arm64.deb "$kernel"
cp "$kernel/boot/vmlinuz-$release" "$CACHE/Image"
cp "$kernel/usr/lib/$image/broadcom/bcm2837-rpi-3-b.dtb" "$CACHE/bcm2837-rpi-3-b.dtb"
depmod -b "$kernel" "$release"

# The initramfs: the packages as they unpack, the modules the tests load with
# their dependencies, the init script.
initrd=$CACHE/initrd
for deb in "$CACHE"/debs/*.deb; do
  case $deb in */linux-image-*) continue ;; esac
  dpkg-deb -x "$deb" "$initrd"
done
# Nothing in the guest converts character sets or reads documentation.
rm -rf "$initrd"/usr/lib/*/gconv "$initrd"/usr/share/{doc,man,locale,info}
for name in "${modules[@]}"; do
  modprobe -d "$kernel" -S "$release" --show-depends "$name" | sed -n 's/^insmod \([^ ]*\).*/\1/p'
done | awk '!seen[$0]++' | while read -r ko; do
  relative=${ko#"$kernel"/}
  mkdir -p "$initrd/$(dirname "$relative")"
  cp "$ko" "$initrd/$relative"
done
cp "$kernel/lib/modules/$release"/modules.{order,builtin,builtin.modinfo} "$initrd/lib/modules/$release/"
depmod -b "$initrd" "$release"
mkdir -p "$initrd"/{dev,proc,sys,tmp,run,etc,lib/firmware/brcm}
cp "$HERE/init" "$initrd/init"
chmod 755 "$initrd/init"
(cd "$initrd" && find . | cpio -o -H newc --quiet) >"$CACHE/initramfs.cpio"
rm -rf "$kernel" "$CACHE/debs"
echo "$release" >"$CACHE/release"
echo "$stamp" >"$CACHE/ready"
echo "prepare: arm64 kernel $release and the Pi 3B tree ready in $CACHE"
