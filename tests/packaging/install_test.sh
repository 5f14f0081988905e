# SPDX-License-Identifier: Apache-2.0
# cmake --install into a staging root gives files that agree with where they
# land: the units and the activation file start the installed program, each
# file is where systemd, the bus, man and bash-completion look, and the units
# (the boot template and instances of it) pass systemd-analyze verify inside
# the staging root.
source "$(dirname "$0")/lib.sh"

configured_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
default_uart=$(sed -n 's/^TARNWICK_DEFAULT_UART:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
# The boot template's default instance: the default UART under /dev (a plain name in this test).
default_instance=${default_uart#/dev/}

# Directories the system bus reads policies from, from its own configuration.
bus_policy_dirs() {
  local conf=/usr/share/dbus-1/system.conf
  if [ -r "$conf" ]; then
    sed -n 's|.*<includedir>\(.*\)</includedir>.*|\1|p' "$conf" |
      while read -r dir; do [[ $dir == /* ]] && echo "$dir" || echo "/usr/share/dbus-1/$dir"; done
  else
    printf '%s\n' /usr/share/dbus-1/system.d /etc/dbus-1/system.d
  fi
}

check_prefix() {  # prefix, cmake --install options...
  local prefix=$1
  shift
  local stage="$WORK/stage${prefix//\//_}"
  stage_install "$stage" "$@"
  echo "prefix $prefix"

  [ -x "$stage$prefix/bin/tarnwick" ] || fail "$prefix: bin/tarnwick not installed"
  [ -x "$stage$prefix/bin/tarnwick-sim" ] || fail "$prefix: bin/tarnwick-sim not installed"
  [ -x "$stage$prefix/bin/tarnwick-hcid" ] || fail "$prefix: bin/tarnwick-hcid not installed"

  local unitdir=$prefix/lib/systemd/system unit exec
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze unit-paths | grep -qx "$unitdir" || fail "$prefix: systemd does not read $unitdir"
  fi
  for row in "tarnwick.service:-R" "tarnwick-boot@.service:-F boot"; do
    unit=${row%%:*}
    [ -f "$stage$unitdir/$unit" ] || { fail "$prefix: $unitdir/$unit missing"; continue; }
    exec=$(sed -n 's/^ExecStart=//p' "$stage$unitdir/$unit")
    expect_eq "$prefix: $unit ExecStart" "$prefix/bin/tarnwick ${row#*:}" "$exec"
    grep -qx 'Documentation=man:tarnwick(1)' "$stage$unitdir/$unit" || fail "$unit: no Documentation="
  done

  local activation=$stage$prefix/share/dbus-1/system-services/org.tarnwick.Control.service
  if [ -f "$activation" ]; then
    expect_eq "activation Name" "org.tarnwick.Control" "$(sed -n 's/^Name=//p' "$activation")"
    expect_eq "activation Exec" "$prefix/bin/tarnwick -R" "$(sed -n 's/^Exec=//p' "$activation")"
    local unit_of=$(sed -n 's/^SystemdService=//p' "$activation")
    [ -f "$stage$unitdir/$unit_of" ] || fail "activation starts $unit_of, which is not installed"
  else
    fail "$prefix: no D-Bus activation file"
  fi

  # The interface description, where D-Bus tools look for it, well-formed and
  # naming the service's interface and its one method (its match with the
  # running service is checked by the suite's ServiceBus tests).
  local described=$stage$prefix/share/dbus-1/interfaces/org.tarnwick.Control.xml
  if [ -f "$described" ]; then
    grep -q '<interface name="org.tarnwick.Control">' "$described" || fail "$described: not the interface"
    grep -q '<method name="Request">' "$described" || fail "$described: no method Request"
    if command -v python3 >/dev/null; then
      python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' "$described" 2>"$WORK/xml.err" ||
        fail "$described is not well-formed: $(cat "$WORK/xml.err")"
    fi
  else
    fail "$prefix: no D-Bus interface description in share/dbus-1/interfaces"
  fi

  # The README and its pages, those over 4 kB compressed, with every link between them landing on a
  # file (or the file compressed); the developers' page stays in the source.
  local docs=$stage$prefix/share/doc/tarnwick page target
  local name
  for name in README.md docs/glossary.md docs/service.md; do
    [ -f "$docs/$name" ] || [ -f "$docs/$name.gz" ] || fail "$prefix: $name not in share/doc/tarnwick"
  done
  [ -e "$docs/docs/developers.md" ] || [ -e "$docs/docs/developers.md.gz" ] && fail "$prefix: developers.md installed"
  for page in "$docs"/README.md* "$docs"/docs/*.md*; do
    [ -f "$page" ] || continue
    case $page in
      *.gz) [ "$(gzip -dc "$page" | wc -c)" -gt 4096 ] || fail "${page#"$stage"}: compressed at 4 kB or less"
        gzip -dc "$page" >"$WORK/page" ;;
      *) [ "$(wc -c <"$page")" -le 4096 ] || fail "${page#"$stage"}: over 4 kB, not compressed"
        cp "$page" "$WORK/page" ;;
    esac
    for target in $(grep -o '](\([^)#:]*\)[)#]' "$WORK/page" | sed 's/^](//; s/.$//'); do
      [ "${target##*/}" != developers.md ] || continue
      [ -f "$(dirname "$page")/$target" ] || [ -f "$(dirname "$page")/$target.gz" ] ||
        fail "${page#"$stage"}: link to $target, which is not installed"
    done
  done

  local policy found=""
  for dir in $(bus_policy_dirs); do
    [ -f "$stage$dir/org.tarnwick.Control.conf" ] && found=$dir
  done
  [ -n "$found" ] || fail "$prefix: the D-Bus policy is not in a directory the bus reads ($(bus_policy_dirs | tr '\n' ' '))"

  for page in tarnwick tarnwick-sim tarnwick-hcid; do
    [ -f "$stage$prefix/share/man/man1/$page.1.gz" ] || fail "$prefix: man page $page(1) missing"
  done

  local completions=$prefix/share/bash-completion/completions
  if pkg-config --exists bash-completion 2>/dev/null; then
    completions=$(pkg-config --define-variable=datadir="$prefix/share" --variable=completionsdir bash-completion)
  fi
  [ -f "$stage$completions/tarnwick" ] || fail "$prefix: completion not in $completions"
  [ -f "$stage$prefix/share/tarnwick/sample-board/etc/tarnwick/registry/10-board.json" ] ||
    fail "$prefix: sample board missing"
  [ -f "$stage$prefix/share/tarnwick/boards/raspberrypi-4-model-b.json" ] || fail "$prefix: shipped board files missing"
  # The example udev rule names the default UART, which the template's default instance opens.
  local rule=$stage$prefix/share/doc/tarnwick/examples/90-tarnwick-uart.rules
  if [ -f "$rule" ]; then
    grep -qx "SUBSYSTEM==\"tty\", KERNEL==\"[^\"]*\", SYMLINK+=\"$default_instance\"" "$rule" ||
      fail "$rule: no $default_instance rule"
    grep -qx "DefaultInstance=$default_instance" "$stage$unitdir/tarnwick-boot@.service" ||
      fail "no default instance $default_instance"
  else
    fail "$prefix: example udev rule missing"
  fi

  if command -v systemd-analyze >/dev/null; then
    # The units the staged ones name (dbus.socket, the targets) come from the host.
    mkdir -p "$stage/run/systemd/system"
    cp -a /lib/systemd/system/. "$stage/run/systemd/system/" 2>/dev/null
    rm -f "$stage/run/systemd/system"/tarnwick*
    local out
    # The template as a file, and two instances: a plain UART and an escaped path.
    local instances=("tarnwick-boot@ttyAMA0.service" 'tarnwick-boot@serial-by\x2did-usb\x2dbt.service')
    out=$(MANPATH="$stage$prefix/share/man" systemd-analyze verify --root="$stage" \
      "$unitdir/tarnwick.service" "$unitdir/tarnwick-boot@.service" "${instances[@]}" 2>&1) ||
      fail "$prefix: systemd-analyze verify: $out"
    [ -z "$out" ] || fail "$prefix: systemd-analyze verify said: $out"
    check_attach_unit "$stage" "$unitdir"
    # The hardening holds: systemd rates the units' exposure as low (a bare unit is 9.6), and
    # each allows its own UART: an instance the one it names, as systemd resolves it.
    local row uart security
    for row in "tarnwick.service:$default_uart" "${instances[0]}:/dev/ttyAMA0" "${instances[1]}:/dev/serial/by-id/usb-bt"; do
      unit=${row%%:*}
      uart=${row#*:}
      security=$(systemd-analyze security --offline=true --root="$stage" "$unit" 2>&1)
      out=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")
      awk -v level="$out" 'BEGIN { exit !(level != "" && level <= 2.5) }' ||
        fail "$prefix: $unit exposure level [$out], above 2.5"
      grep 'DeviceAllow=' <<<"$security" | grep -q "[ ,]$uart:rw" ||
        fail "$prefix: $unit does not allow $uart: $(grep 'DeviceAllow=' <<<"$security")"
    done
    grep -q "^Environment=.* BT_UART=/dev/%I\( \|$\)" "$stage$unitdir/tarnwick-boot@.service" ||
      fail "$prefix: tarnwick-boot@.service does not hand its UART on as BT_UART"
    grep -qx 'BindsTo=dev-%i.device' "$stage$unitdir/tarnwick-boot@.service" ||
      fail "$prefix: tarnwick-boot@.service is not bound to its UART's device unit"
    # One retry of a failed bring-up, and a start limit that ends a loop.
    local key
    for key in Restart=on-failure StartLimitBurst=2; do
      grep -qx "$key" "$stage$unitdir/tarnwick-boot@.service" || fail "$prefix: tarnwick-boot@.service lacks $key"
    done

    # Enabling: the template alone gives the default UART's instance, a named instance its own.
    if command -v systemctl >/dev/null; then
      local wants=$stage/etc/systemd/system/multi-user.target.wants
      systemctl --root="$stage" enable tarnwick-boot@.service "${instances[0]}" >/dev/null 2>&1 ||
        fail "$prefix: systemctl enable failed"
      for unit in "tarnwick-boot@$default_instance.service" "${instances[0]}"; do
        expect_eq "$prefix: $unit enabled" "$unitdir/tarnwick-boot@.service" "$(readlink "$wants/$unit")"
      done
      rm -rf "$stage/etc/systemd/system"
    fi
  else
    echo "systemd-analyze not installed (Debian package systemd): units not verified" >&2
  fi
}

# The hand-off unit for one line (ttyS1), with the programs its command names
# and, until the bring-up unit of a line is installed, a stand-in for it.
check_attach_unit() {  # stage, unit dir
  local stage=$1 unitdir=$2 program out
  [ -f "$stage$unitdir/tarnwick-attach@.service" ] || { fail "tarnwick-attach@.service missing"; return; }
  for program in /bin/sh /usr/bin/btattach /usr/bin/stty; do
    [ -e "$stage$program" ] || install -D "$(readlink -f "$program")" "$stage$program"
  done
  [ -f "$stage$unitdir/tarnwick-boot@.service" ] ||
    printf '[Service]\nType=oneshot\nExecStart=/bin/sh -c true\n' >"$stage/run/systemd/system/tarnwick-boot@.service"
  out=$(MANPATH="$stage/usr/share/man:$stage/usr/local/share/man" systemd-analyze verify --root="$stage" \
    "$unitdir/tarnwick-attach@ttyS1.service" 2>&1) || fail "systemd-analyze verify tarnwick-attach@ttyS1: $out"
  [ -z "$out" ] || fail "systemd-analyze verify tarnwick-attach@ttyS1 said: $out"
  for line in 'After=tarnwick-boot@%i.service' 'Requires=tarnwick-boot@%i.service' 'Before=bluetooth.service' \
    'BindsTo=dev-%i.device'; do
    grep -qx "$line" "$stage$unitdir/tarnwick-attach@.service" || fail "tarnwick-attach@.service lacks $line"
  done
}

check_prefix /usr --prefix /usr
check_prefix "$configured_prefix"

# A private prefix (the demo's) keeps every file under itself.
private=$WORK/private
stage_install "" --prefix "$private"
grep -v "^-- Installing: $private/\|^-- Up-to-date: $private/\|^-- Install configuration" "$WORK/install.log" |
  grep '^-- \(Installing\|Up-to-date\)' && fail "an install into $private wrote outside it"
[ -f "$private/share/dbus-1/system.d/org.tarnwick.Control.conf" ] || fail "$private: policy not under the prefix"
expect_eq "$private: ExecStart" "$private/bin/tarnwick" \
  "$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$private/lib/systemd/system/tarnwick.service")"
grep -q "will not find" "$WORK/install.log" || fail "no warning that systemd and the bus will not look in $private"
finish
