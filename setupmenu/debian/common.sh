package='@KVB_PACKAGE@'
dir='@KVB_DIR@'
home='@KVB_HOME@'
key='@KVB_KEY@'
program='@KVB_SERVICE_PROGRAM@'
unit='@KVB_UNIT@'
root="${DPKG_ROOT:-}"
# The package's unit is its own file in /lib/systemd/system; /etc/systemd/system is the
# administrator's. kvbregistry writes its values below the root dpkg acts on (it reads
# $DPKG_ROOT itself, and so do deb-systemd-helper and deb-systemd-invoke).

# Whether systemd runs the system the package goes to: never while dpkg fills another root.
kvb_systemd_runs() {
  [ -z "$root" ] && [ -d /run/systemd/system ]
}

# The unit after configure ($1: the version configured before, empty on a first install), as
# Debian's own services have it: enabled on the first install (an administrator's disable is
# kept on upgrades), started on the first install and restarted on an upgrade. KELVARA_SYSTEMCTL
# names a program that takes every systemctl call instead (tests watch them there).
kvb_unit_configured() {
  if [ -n "${KELVARA_SYSTEMCTL:-}" ]; then
    "$KELVARA_SYSTEMCTL" daemon-reload
    if [ -z "$1" ]; then
      "$KELVARA_SYSTEMCTL" enable "$unit"
      "$KELVARA_SYSTEMCTL" start "$unit"
    elif "$KELVARA_SYSTEMCTL" --quiet is-enabled "$unit"; then
      "$KELVARA_SYSTEMCTL" restart "$unit"
    fi
    return 0
  fi
  deb-systemd-helper unmask "$unit" >/dev/null || true
  if deb-systemd-helper --quiet was-enabled "$unit"; then
    deb-systemd-helper enable "$unit" >/dev/null || true
  else
    deb-systemd-helper update-state "$unit" >/dev/null || true
  fi
  if kvb_systemd_runs; then
    systemctl --system daemon-reload >/dev/null || true
    if [ -n "$1" ]; then
      deb-systemd-invoke restart "$unit" >/dev/null || true
    else
      deb-systemd-invoke start "$unit" >/dev/null || true
    fi
  elif deb-systemd-helper --quiet is-enabled "$unit"; then
    echo "$package: systemd is not running here; $unit is installed and enabled for the next boot."
  fi
}

# Stops the service now (an upgrade that must move its files first).
kvb_unit_stop() {
  if [ -n "${KELVARA_SYSTEMCTL:-}" ]; then
    "$KELVARA_SYSTEMCTL" stop "$unit" || true
  elif kvb_systemd_runs; then
    deb-systemd-invoke stop "$unit" >/dev/null || true
  fi
}

# The unit before the package goes: stopped and disabled, while its file is still there.
kvb_unit_removing() {
  if [ -n "${KELVARA_SYSTEMCTL:-}" ]; then
    "$KELVARA_SYSTEMCTL" stop "$unit" || true
    "$KELVARA_SYSTEMCTL" disable "$unit" || true
    return 0
  fi
  if kvb_systemd_runs; then
    deb-systemd-invoke stop "$unit" >/dev/null || true
  fi
  deb-systemd-helper disable "$unit" >/dev/null || true
  # The unit file goes with the package, so nothing is left to remember about it.
  deb-systemd-helper purge "$unit" >/dev/null || true
}

# Once the unit file is gone: systemd forgets it.
kvb_unit_removed() {
  if [ -n "${KELVARA_SYSTEMCTL:-}" ]; then
    "$KELVARA_SYSTEMCTL" daemon-reload || true
  elif kvb_systemd_runs; then
    systemctl --system daemon-reload >/dev/null || true
  fi
}

# Earlier packages had the program write its unit into /etc/systemd/system (INSTALL). Such
# a unit, as the program wrote it, would hide the package's own, so an upgrade takes it away. A
# unit there that differs from it is the administrator's and stays (the Description line is left
# out of the comparison, so one text serves both services); when it lacks the package's home,
# the administrator is told in one line.
kvb_drop_generated_unit() {
  old="$root/etc/systemd/system/$unit"
  if [ -L "$old" ] || [ ! -f "$old" ]; then
    return 0
  fi
  generated=$(printf '[Unit]\nAfter=network.target\n\n[Service]\nType=simple\nExecStart="%s/%s"\nKillSignal=SIGTERM\n\n[Install]\nWantedBy=multi-user.target\n' \
              "$dir" "$program")
  if [ "$(sed '/^Description=/d' "$old")" = "$generated" ]; then
    rm -f "$old"
    # The links that enabled it name that file; enabling the package's unit makes them anew.
    for link in "$root"/etc/systemd/system/*.wants/"$unit"; do
      if [ -L "$link" ] && [ "$(readlink "$link")" = "/etc/systemd/system/$unit" ]; then
        rm -f "$link"
      fi
    done
  elif [ "$home" != "$dir" ] && ! grep -q "KELVARA_HOME=$home\$" "$old"; then
    echo "$package: /etc/systemd/system/$unit is yours and stays; add Environment=KELVARA_HOME=$home to it, where the service's files now are."
  fi
}
