#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fetches Debian's current kernel (image, headers, source) through apt, builds
# gpio-sim against it and makes the initramfs: "prepare.sh <cache dir> <source dir>".
# Everything is kept in the cache directory and rebuilt only when apt's
# candidate kernel changes. Exit status 77: this machine cannot do it (skip).
set -euo pipefail
mkdir -p "$1"
CACHE=$(cd "$1" && pwd)
SOURCE=$2
HERE=$SOURCE/tests/kernel

. "$HERE/apt.sh"

need_programs qemu-system-x86_64:qemu-system-x86 busybox:busybox-static cpio:cpio depmod:kmod \
  btvirt:bluez-test-tools btattach:bluez btmgmt:bluez apt-get:apt dpkg-deb:dpkg make:make gcc-12:gcc-12 \
  xz:xz-utils stty:coreutils
[ -x /bin/busybox ] && file -L /bin/busybox 2>/dev/null | grep -q 'statically linked' ||
  skip "busybox is not the static one (Debian package busybox-static)"

mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9

# The metapackages name the current kernel; its release is in the package name.
image=$(depends_of linux-image-amd64 linux-image-)
headers=$(depends_of linux-headers-amd64 linux-headers-)
source_pkg=$(depends_of linux-source linux-source-)
[ -n "$image" ] && [ -n "$headers" ] && [ -n "$source_pkg" ] ||
  skip "apt knows no linux-image-amd64, linux-headers-amd64 or linux-source (run apt-get update)"
release=${image#linux-image-}
version=$(candidate_of "$image")
stamp="$image $version $(cat "$HERE/prepare.sh" "$HERE/apt.sh" "$HERE/init" | sha1sum | cut -c1-12)"
if [ -f "$CACHE/ready" ] && [ "$(cat "$CACHE/ready")" = "$stamp" ]; then
  exit 0
fi
rm -rf "$CACHE/debs" "$CACHE/root" "$CACHE/gpio-sim" "$CACHE/ready"
mkdir -p "$CACHE/debs" "$CACHE/root" "$CACHE/gpio-sim"

# The headers package also needs its common part and the kbuild tools.
common=$(depends_of "$headers" linux-headers-)
kbuild=$(depends_of "$headers" linux-kbuild-)
echo "prepare: fetching $image $version"
apt_fetch "$CACHE/debs" "$image" "$headers" "$common" "$kbuild" "$source_pkg"
for deb in "$CACHE"/debs/*.deb; do dpkg-deb -x "$deb" "$CACHE/root"; done
root=$CACHE/root

# QEMU boots the uncompressed kernel (it has the PVH entry) faster than vmlinuz.
vmlinuz=$root/boot/vmlinuz-$release
offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1)
[ -n "$offset" ] || { echo "prepare: no xz stream in $vmlinuz" >&2; exit 1; }
tail -c +"$((offset + 1))" "$vmlinuz" | xz -dcq >"$CACHE/vmlinux" 2>/dev/null || true
[ "$(head -c 4 "$CACHE/vmlinux" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] ||
  { echo "prepare: the kernel inside $vmlinuz is not ELF" >&2; exit 1; }

# gpio-sim is not built in Debian's stable kernels: build it out of tree from
# the source package, with the interrupt simulator it needs (not built in
# either). irq_to_desc is not exported, and generic_handle_irq does the same.
tarball=$(ls "$root"/usr/src/linux-source-*.tar.xz)
top=$(basename "$tarball" .tar.xz)
tar -xJf "$tarball" -C "$CACHE/gpio-sim" "$top/drivers/gpio/gpio-sim.c" "$top/drivers/gpio/gpiolib.h" \
  "$top/kernel/irq/irq_sim.c"
mod=$CACHE/gpio-sim/module
mkdir -p "$mod"
mv "$CACHE/gpio-sim/$top/drivers/gpio/gpio-sim.c" "$mod/gpio_sim_main.c"
mv "$CACHE/gpio-sim/$top/drivers/gpio/gpiolib.h" "$mod/"
sed 's/handle_simple_irq(irq_to_desc(irqnum))/generic_handle_irq(irqnum)/' \
  "$CACHE/gpio-sim/$top/kernel/irq/irq_sim.c" >"$mod/irq_sim.c"
grep -q 'generic_handle_irq(irqnum)' "$mod/irq_sim.c" || { echo "prepare: irq_sim.c changed shape" >&2; exit 1; }
printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio_sim_main.o irq_sim.o\n' >"$mod/Kbuild"
# The headers' Makefile names its common part by its installed path.
kdir=$root/usr/src/$headers
echo "include $root/usr/src/$common/Makefile" >"$kdir/Makefile"
make -s -C "$kdir" M="$mod" modules >"$mod/build.log" 2>&1 ||
  { cat "$mod/build.log" >&2; echo "prepare: gpio-sim did not build" >&2; exit 1; }
mkdir -p "$root/lib/modules/$release/extra"
cp "$mod/gpio-sim.ko" "$root/lib/modules/$release/extra/"
depmod -b "$root" "$release"

# The initramfs holds busybox and the init script; the rest comes over 9p.
initrd=$CACHE/initrd
rm -rf "$initrd"
mkdir -p "$initrd"/{dev,proc,sys,tmp,run,usr,mnt,etc}
cp /bin/busybox "$initrd/busybox"
cp "$HERE/init" "$initrd/init"
# What it takes to mount the 9p shares, in load order.
mkdir -p "$initrd/modules"
: >"$initrd/modules/order"
for name in virtio_pci 9pnet_virtio 9p; do
  modprobe -d "$root" -S "$release" --show-depends "$name" | sed -n 's/^insmod \([^ ]*\).*/\1/p'
done | awk '!seen[$0]++' | while read -r ko; do
  cp "$ko" "$initrd/modules/"
  basename "$ko" >>"$initrd/modules/order"
done
chmod 755 "$initrd/init"
for link in bin sbin lib lib64; do ln -s "usr/$link" "$initrd/$link"; done
(cd "$initrd" && find . | cpio -o -H newc --quiet) >"$CACHE/initramfs.cpio"
echo "$release" >"$CACHE/release"
echo "$stamp" >"$CACHE/ready"
echo "prepare: kernel $release ready in $CACHE"
