#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes what the booted-Debian guests need, beside the kernel of ../prepare.sh:
# "prepare.sh <cache dir> <source dir>" (the cache dir is <build>/kernel).
#  - a Debian 12 root made by mmdebstrap from Debian's packages only, as an
#    ext4 image (debian/root.img), rebuilt when this recipe or apt's
#    candidate of one of its packages changes;
#  - the packages as a user gets them: a build of the source without the
#    stand-in images, packaged by cpack (debian/debs/), once at the project's
#    version and once more at a higher one for the upgrade;
#  - the initramfs that mounts the root and hands over to systemd.
# Exit status 77: this machine cannot do it (skip).
set -euo pipefail
CACHE=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
HERE=$SOURCE/tests/kernel/debian
OUT=$CACHE/debian

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

for tool in mmdebstrap:mmdebstrap mke2fs:e2fsprogs cpack:cmake ninja:ninja-build dpkg-deb:dpkg apt-cache:apt \
  busybox:busybox-static cpio:cpio; do
  command -v "${tool%%:*}" >/dev/null || [ -x "/usr/sbin/${tool%%:*}" ] || [ -x "/sbin/${tool%%:*}" ] ||
    skip "${tool%%:*} is missing (Debian package ${tool#*:})"
done
[ "$(id -u)" -eq 0 ] || skip "mmdebstrap makes the root as root (file owners as installed)"
[ -f "$CACHE/ready" ] || { echo "prepare: the kernel is not prepared in $CACHE" >&2; exit 1; }
release=$(cat "$CACHE/release")

mkdir -p "$OUT"
exec 9>"$OUT/.lock"
flock 9
rm -f "$OUT/ready"

# What the root holds: systemd as PID 1, the bus, udev, BlueZ, and what the
# tests drive them with. Recommends stay out, as in a minimal install.
packages=(systemd systemd-sysv dbus udev bluez libedit2 setserial kmod iproute2 passwd procps)

# apt's candidates, "name version" a line, of the given packages.
candidates() {
  apt-cache policy "$@" 2>/dev/null | awk '/^[^ ]/ { name = $1; sub(":$", "", name) } /^ *Candidate:/ { print name, $2 }'
}

# The root, when the recipe or a candidate of what it holds has changed.
root_current() {
  [ -f "$OUT/root.img" ] && [ -f "$OUT/root.stamp" ] || return 1
  [ "$(head -n 1 "$OUT/root.stamp")" = "$recipe_hash" ] || return 1
  # Every package of the root, with the candidate it was made from.
  [ "$(tail -n +2 "$OUT/root.stamp")" = "$(candidates $(tail -n +2 "$OUT/root.stamp" | cut -d' ' -f1))" ]
}
# The recipe: this function and the package list; a change of either makes the root again.
make_root() {
  echo "prepare: making the Debian root (mmdebstrap ${packages[*]})" >&2
  rm -rf "$OUT/root" "$OUT/root.img" "$OUT/root.stamp"
  include=$(IFS=,; echo "${packages[*]}")
  # Documentation, manuals and translations are of no use to the tests; the
  # package installed later keeps all of its files, as on any system.
  mmdebstrap --quiet --variant=apt --include="$include" \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    --customize-hook='echo guest >"$1/etc/hostname"' \
    --customize-hook='rm -f "$1/etc/dpkg/dpkg.cfg.d/99mmdebstrap"' \
    --customize-hook='chroot "$1" dpkg-query -W -f "\${Package}\n" >"$1/tmp/packages"' \
    bookworm "$OUT/root" >"$OUT/mmdebstrap.log" 2>&1 ||
    { tail -n 30 "$OUT/mmdebstrap.log" >&2; skip "mmdebstrap could not make the root (see above)"; }
  { echo "$recipe_hash"; candidates $(cat "$OUT/root/tmp/packages"); } >"$OUT/root.stamp.new"
  rm -f "$OUT/root/tmp/packages"
  # Room for the package, its logs and a few upgrades; the image is sparse.
  mke2fs -q -t ext4 -d "$OUT/root" -L debian "$OUT/root.img.new" 1536M
  rm -rf "$OUT/root"
  mv "$OUT/root.img.new" "$OUT/root.img"
  mv "$OUT/root.stamp.new" "$OUT/root.stamp"
}
recipe_hash=$( (declare -f make_root; printf '%s\n' "${packages[@]}") | sha1sum | cut -c1-12)
root_current || make_root

# The packages, from a build of the source as it stands (ninja rebuilds what changed).
pkg_build=$OUT/package-build
version=$(sed -n 's/^project(tarnwick VERSION \([0-9.]*\).*/\1/p' "$SOURCE/CMakeLists.txt")
upgrade_version=$version+upgrade1
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6
package() {  # version, folder
  cmake -S "$SOURCE" -B "$pkg_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_STANDIN_IMAGES=OFF -DTARNWICK_PACKAGE_VERSION="$1" >"$OUT/package.log" 2>&1 &&
    cmake --build "$pkg_build" -j "$jobs" >>"$OUT/package.log" 2>&1 &&
    rm -rf "$2.new" && cpack --config "$pkg_build/CPackConfig.cmake" -B "$2.new" >>"$OUT/package.log" 2>&1 &&
    rm -rf "$2" && mkdir -p "$2" && mv "$2.new"/*.deb "$2/" && rm -rf "$2.new" ||
    { tail -n 30 "$OUT/package.log" >&2; echo "prepare: the package did not build" >&2; exit 1; }
}
echo "prepare: packaging $version and $upgrade_version" >&2
package "$upgrade_version" "$OUT/debs-upgrade"
package "$version" "$OUT/debs"

# The initramfs: busybox, the init script and what mounting the root and the
# 9p shares takes; the kernel's modules come over 9p once systemd runs.
kroot=$CACHE/root
initrd=$OUT/initrd
rm -rf "$initrd"
mkdir -p "$initrd"/{dev,proc,sys,newroot,modules}
cp /bin/busybox "$initrd/busybox"
cp "$HERE/init" "$initrd/init"
chmod 755 "$initrd/init"
: >"$initrd/modules/order"
for name in virtio_pci virtio_blk ext4 9pnet_virtio 9p; do
  modprobe -d "$kroot" -S "$release" --show-depends "$name" | sed -n 's/^insmod \([^ ]*\).*/\1/p'
done | awk '!seen[$0]++' | while read -r ko; do
  cp "$ko" "$initrd/modules/"
  basename "$ko" >>"$initrd/modules/order"
done
(cd "$initrd" && find . | cpio -o -H newc --quiet) >"$OUT/initramfs.cpio"
date -u >"$OUT/ready"
echo "prepare: Debian root and packages ready in $OUT" >&2
