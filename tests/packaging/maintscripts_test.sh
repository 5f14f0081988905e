# SPDX-License-Identifier: Apache-2.0
# The tarnwick package's maintainer scripts, run by dpkg on a staged root
# (dpkg --root, the scripts outside a chroot with DPKG_ROOT set, as
# deb-systemd-helper and systemctl --root take it): installing enables
# nothing, units an administrator enabled with systemctl (the boot template's
# instances included) stay enabled across a removal and a reinstall, and a
# purge leaves the root as it was before the install. A running systemd's
# daemon-reload cannot happen on a staged root; the bus reloads through
# dbus's own triggers, so the package's bus files must lie where they watch.
source "$(dirname "$0")/lib.sh"
need cpack cmake
need dpkg dpkg
need deb-systemd-helper init-system-helpers
need systemctl systemd

out="$WORK/packages"
cpack --config "$BUILD/CPackConfig.cmake" -B "$out" >"$WORK/cpack.log" 2>&1 ||
  { cat "$WORK/cpack.log" >&2; fail "cpack failed"; finish; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
arch=$(build_deb_arch)
deb="$out/tarnwick_${version}_$arch.deb"
[ -f "$deb" ] || { fail "$(basename "$deb") was not built"; finish; }

for script in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - "./$script" >"$WORK/$script" 2>/dev/null ||
    { fail "no $script"; continue; }
  sh -n "$WORK/$script" || fail "$script: not valid sh"
  if command -v dash >/dev/null; then dash -n "$WORK/$script" || fail "$script: not valid for dash"; fi
done

root="$WORK/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# A cross build's package goes onto a root that takes its architecture, as a multiarch system does.
[ "$arch" = "$(dpkg --print-architecture)" ] || dpkg --root="$root" --add-architecture "$arch" ||
  fail "dpkg --add-architecture $arch on the staged root"
# Another package's enabled unit, which none of this may touch.
mkdir -p "$root/etc/systemd/system/multi-user.target.wants" "$root/usr/lib/systemd/system"
printf '[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' >"$root/usr/lib/systemd/system/other.service"
ln -s /usr/lib/systemd/system/other.service "$root/etc/systemd/system/multi-user.target.wants/other.service"

# Every file and link of the root but dpkg's own records, with link targets.
snapshot() {
  (cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*' -printf '%p %l\n' | sort)
}

dpkg_root() {  # dpkg action...
  dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
    --log=/dev/null "$@" >>"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log" >&2; fail "dpkg $*"; }
}

links_to_tarnwick() {
  (cd "$root/etc/systemd/system" && find . -type l -name 'tarnwick*' -printf '%p -> %l\n' | sort)
}

printf 'root:x:0:\n' | tee "$root/etc/group" >"$root/etc/group-"
before=$(snapshot)
dpkg_root -i "$deb"
[ -f "$root/usr/bin/tarnwick" ] || fail "not installed into the staged root"
# The D-Bus policy's group, a system group.
gid=$(sed -n 's/^bluetooth:x:\([0-9]*\):$/\1/p' "$root/etc/group")
[ -n "$gid" ] && [ "$gid" -lt 1000 ] || fail "no system group bluetooth after the install: $(cat "$root/etc/group")"
expect_eq "links after the install" "" "$(links_to_tarnwick)"

systemctl --root="$root" enable tarnwick.service tarnwick-boot@.service 'tarnwick-boot@ttyAMA0.service' \
  >/dev/null 2>&1 || fail "systemctl --root enable"
enabled=$(links_to_tarnwick)
expect_eq "links the administrator made" \
  "./multi-user.target.wants/tarnwick-boot@ttyAMA0.service -> /usr/lib/systemd/system/tarnwick-boot@.service
./multi-user.target.wants/tarnwick-boot@ttyBT0.service -> /usr/lib/systemd/system/tarnwick-boot@.service
./multi-user.target.wants/tarnwick.service -> /usr/lib/systemd/system/tarnwick.service" "$enabled"

# A removal keeps the enablement (and masks the units, whose files are gone); a reinstall
# takes the masks back and keeps the links.
dpkg_root -r tarnwick
[ -e "$root/usr/bin/tarnwick" ] && fail "tarnwick left after the removal"
links_to_tarnwick | grep -q 'multi-user.target.wants/tarnwick-boot@ttyAMA0.service' ||
  fail "a removal dropped the enablement: $(links_to_tarnwick)"
expect_eq "mask after the removal" /dev/null "$(readlink "$root/etc/systemd/system/tarnwick.service")"
dpkg_root -i "$deb"
expect_eq "links after a reinstall" "$enabled" "$(links_to_tarnwick)"
[ -L "$root/etc/systemd/system/tarnwick.service" ] && fail "still masked after the reinstall"
# A reinstall over the installed package (an upgrade's path) changes nothing either.
dpkg_root -i "$deb"
expect_eq "links after an upgrade" "$enabled" "$(links_to_tarnwick)"

# A purge, from installed and from removed: the root as before.
for path in installed removed; do
  [ $path == removed ] && { dpkg_root -i "$deb"; systemctl --root="$root" enable 'tarnwick-boot@ttyS1.service' >/dev/null 2>&1; dpkg_root -r tarnwick; }
  dpkg_root -P tarnwick
  expect_eq "root after a purge of the $path package" "$before" "$(snapshot)"
done

# An upgrade from the package that had tarnwick-boot.service: its enabling link moves to the
# instance of the UART it brought up, that of its drop-in's BT_UART or the default one.
while IFS='|' read -r dropin instance; do
  rm -rf "$root" && mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc/systemd/system/multi-user.target.wants"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# A cross build's package goes onto a root that takes its architecture, as a multiarch system does.
[ "$arch" = "$(dpkg --print-architecture)" ] || dpkg --root="$root" --add-architecture "$arch" ||
  fail "dpkg --add-architecture $arch on the staged root"
  ln -s /usr/lib/systemd/system/tarnwick-boot.service "$root/etc/systemd/system/multi-user.target.wants/tarnwick-boot.service"
  if [ -n "$dropin" ]; then
    mkdir -p "$root/etc/systemd/system/tarnwick-boot.service.d"
    printf '[Service]\nEnvironment=BT_UART=%s\nDeviceAllow=%s rw\n' "$dropin" "$dropin" \
      >"$root/etc/systemd/system/tarnwick-boot.service.d/uart.conf"
  fi
  dpkg_root -i "$deb"
  expect_eq "old link moved (drop-in [$dropin])" \
    "./multi-user.target.wants/$instance -> /usr/lib/systemd/system/tarnwick-boot@.service" "$(links_to_tarnwick)"
  [ -n "$dropin" ] && { grep -q "no longer applies" "$WORK/dpkg.log" || fail "no word that the drop-in no longer applies"; }
  grep -q "not an absolute" "$WORK/dpkg.log" && fail "a warning of systemd-escape (drop-in [$dropin]): $(grep "not an absolute" "$WORK/dpkg.log")"
  dpkg_root -P tarnwick
  expect_eq "links after the purge (drop-in [$dropin])" "" "$(links_to_tarnwick)"
done <<'CASES'
|tarnwick-boot@ttyBT0.service
/dev/ttyS1|tarnwick-boot@ttyS1.service
/dev/serial/by-id/usb-bt|tarnwick-boot@serial-by\x2did-usb\x2dbt.service
CASES

# The bus reloads its configuration (the policy, the activation file) through dbus's triggers
# on their directories.
triggers=$(dpkg-query --control-path dbus triggers 2>/dev/null)
if [ -n "$triggers" ]; then
  watched=$(sed -n 's/^interest[-a-z]* \(.*\)/\1/p' "$triggers")
  bus_files=0
  for file in $(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' | grep -E '^/usr/share/dbus-1/(system\.d|system-services)/[^/]+$'); do
    dir=${file%/*}
    grep -qx "$dir" <<<"$watched" || fail "$file: dbus does not reload for changes in $dir ($watched)"
    bus_files=$((bus_files + 1))
  done
  expect_eq "bus configuration files (policy, activation file)" 2 "$bus_files"
else
  echo "dbus not installed (Debian package dbus): its triggers not compared" >&2
fi
finish
