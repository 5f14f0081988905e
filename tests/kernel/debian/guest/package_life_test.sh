# SPDX-License-Identifier: Apache-2.0
# The package's life under a booted systemd: installed with apt, its service
# enabled and running; an upgrade to a rebuilt higher version keeps it
# enabled and restarts it on the new program; a removal stops it and a purge
# leaves nothing of the package (files, units, links, state), and no unit
# failed on the way.
. "$TARNWICK_SOURCE_DIR/tests/kernel/debian/guest/lib.sh"
# Every path of the system but the test's own and the kernel's, "path type" a line.
system_files() {
  find / -xdev \( -path /tmp -o -path /var/tmp -o -path /var/log -o -path /var/cache -o -path /var/lib/apt \
    -o -path /var/lib/dpkg -o -path /var/lib/systemd -o -path /root -o -path /run -o -path /mnt \) -prune \
    -o -printf '%p %y\n' | sort
}
before=$(system_files)
install_package
expect_eq "installed version" 6.0 "$(dpkg-query -W -f '${Version}' tarnwick)"
systemctl enable --now tarnwick.service >/tmp/enable.out 2>&1 || { cat /tmp/enable.out; fail "enable --now tarnwick.service"; }
expect_eq "service after enable --now" active "$(unit_state tarnwick.service)"
pid=$(systemctl show -p MainPID --value tarnwick.service)

install_package "$TARNWICK_DEBIAN_UPGRADE_DEBS"
expect_eq "upgraded version" 6.0+upgrade1 "$(dpkg-query -W -f '${Version}' tarnwick)"
expect_eq "enabled after the upgrade" enabled "$(systemctl is-enabled tarnwick.service 2>&1)"
expect_eq "running after the upgrade" active "$(unit_state tarnwick.service)"
new_pid=$(systemctl show -p MainPID --value tarnwick.service)
[ "$new_pid" != "$pid" ] && [ "$new_pid" != 0 ] || fail "the service was not restarted by the upgrade (MainPID $pid, then $new_pid)"
[ "$(readlink "/proc/$new_pid/exe")" = /usr/bin/tarnwick ] || fail "the restarted service does not run the new /usr/bin/tarnwick"

apt-get remove -y tarnwick >/tmp/remove.out 2>&1 || { cat /tmp/remove.out; fail "apt-get remove"; }
expect_eq "service after the removal" inactive "$(unit_state tarnwick.service)"
apt-get purge -y tarnwick >/tmp/purge.out 2>&1 || { cat /tmp/purge.out; fail "apt-get purge"; }
expect_eq "dpkg after the purge" "" "$(dpkg-query -W -f '${Status}' tarnwick 2>/dev/null)"
left=$(comm -13 <(echo "$before") <(system_files))
expect_eq "paths the package left" "" "$left"
expect_eq "tarnwick units systemd still knows" "" "$(systemctl list-unit-files --no-legend 'tarnwick*' 2>&1)"
expect_eq "failed units" "" "$(systemctl list-units --failed --plain --no-legend 2>&1)"
finish
