package='@KVB_PACKAGE@'
dir='@KVB_DIR@'
home='@KVB_HOME@'
key='@KVB_KEY@'
program='@KVB_SERVICE_PROGRAM@'
unit='@KVB_UNIT@'
# The scripts act on the system dpkg installs into, whatever environment apt or dpkg was started
# from: no KELVARA_* variable of the caller's (a registry store, a home, a stand-in for
# systemctl) reaches them or the programs they run.
for kvb_variable in $(env | sed -n 's/^\(KELVARA_[A-Za-z0-9_]*\)=.*/\1/p'); do
  unset "$kvb_variable"
done
unset kvb_variable
root="${DPKG_ROOT:-}"
# The package's unit is its own file in /lib/systemd/system; /etc/systemd/system is the
# administrator's. kvbregistry writes its values below the root dpkg acts on (it reads
# $DPKG_ROOT itself, and so do deb-systemd-helper and deb-systemd-invoke).

# Set by the package's own configure step when the configuration cannot go on now: nothing is
# recorded and no service is enabled, started or restarted.
deferred=''
# What InstallDir records: the package's home, unless its configure step finds the service's
# files kept elsewhere (home_told: it said so already).
installdir="$home"
home_told=''
# Set by the package's own configure step when the service has nothing to do until it is
# configured: its unit is left disabled and stopped.
unconfigured=''

# Whether systemd runs the system the package goes to, as that system's /run says: below
# another root that dpkg fills, an unbooted system's /run is empty, so nothing is started or
# stopped there.
kvb_systemd_runs() {
  [ -d "$root/run/systemd/system" ]
}

# The unit after configure ($1: the version configured before, empty on a first install), as
# debhelper's snippets have it: the mask that removal left taken away, enabled on the first
# install (an administrator's disable is kept on upgrades and on a reinstall after removal),
# started on the first install and restarted on an upgrade.
kvb_unit_configured() {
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

# The unit after configure when the service is not configured ($1 as above): stopped, and not
# enabled. A unit the package had enabled is disabled and forgotten, so that configuring the
# service later enables and starts it as a first install does; one its administrator disabled
# stays disabled then.
kvb_unit_unconfigured() {
  deb-systemd-helper unmask "$unit" >/dev/null || true
  if kvb_systemd_runs; then
    systemctl --system daemon-reload >/dev/null || true
    if [ -n "$1" ]; then
      deb-systemd-invoke stop "$unit" >/dev/null || true
    fi
  fi
  if deb-systemd-helper --quiet was-enabled "$unit"; then
    deb-systemd-helper purge "$unit" >/dev/null || true
  fi
}

# Stops the service now (an upgrade that must move its files first, a removal).
kvb_unit_stop() {
  if kvb_systemd_runs; then
    deb-systemd-invoke stop "$unit" >/dev/null || true
  fi
}

# Once the unit file went with the package: systemd forgets it, and the unit is masked until
# the package is installed again or purged, so that its links (which say whether the
# administrator left it enabled) outlive the removal.
kvb_unit_removed() {
  if kvb_systemd_runs; then
    systemctl --system daemon-reload >/dev/null || true
  fi
  deb-systemd-helper mask "$unit" >/dev/null || true
}

# On purge: the unit's links, deb-systemd-helper's record of them and the mask go.
kvb_unit_purged() {
  if command -v deb-systemd-helper >/dev/null; then
    deb-systemd-helper purge "$unit" >/dev/null || true
    deb-systemd-helper unmask "$unit" >/dev/null || true
  fi
}

# Earlier packages had the program write its unit into /etc/systemd/system (INSTALL). True when
# the unit there is still as the program wrote it (the Description line is left out of the
# comparison, so one text serves both services).
kvb_generated_unit() {
  kvb_etc_unit="$root/etc/systemd/system/$unit"
  [ -f "$kvb_etc_unit" ] && [ ! -L "$kvb_etc_unit" ] || return 1
  generated=$(printf '[Unit]\nAfter=network.target\n\n[Service]\nType=simple\nExecStart="%s/%s"\nKillSignal=SIGTERM\n\n[Install]\nWantedBy=multi-user.target\n' \
              "$dir" "$program")
  [ "$(sed '/^Description=/d' "$kvb_etc_unit")" = "$generated" ]
}

# True when /etc/systemd/system holds a unit of the administrator's in the package's place: a
# file (a link there is a mask or systemd's own) that the program did not write.
kvb_administrators_unit() {
  kvb_etc_unit="$root/etc/systemd/system/$unit"
  [ -f "$kvb_etc_unit" ] && [ ! -L "$kvb_etc_unit" ] && ! kvb_generated_unit
}

# The KELVARA_HOME that the unit that will run names (the last one set in it and in its
# drop-ins in /etc/systemd/system): the package's own unit names $home, an administrator's unit
# may name another folder or none. Empty when none is named. kvbregistry reads it as the services
# read it (quotes, blanks and all), so the scripts and the programs take one home.
kvb_unit_home() {
  kvb_unit_file="$root/lib/systemd/system/$unit"
  if kvb_administrators_unit; then
    kvb_unit_file="$root/etc/systemd/system/$unit"
  fi
  "$root$dir/kvbregistry" unit-home "$unit" "$kvb_unit_file"
}

# The home InstallDir records before this step (without a trailing "/"), empty when none is
# recorded yet. A registry store that cannot be read stops the step: kvbregistry names it.
kvb_recorded_home() {
  kvb_recorded=$("$root$dir/kvbregistry" get-installdir "$key") || exit 1
  printf '%s\n' "${kvb_recorded%/}"
}

# Whether folder $1 is the client service's home: it holds the mark the package writes when it
# makes the home, or a config.xml (a home made before the mark, which takes it at configure).
kvb_clsvc_home_kept() {
  [ -f "$1/kvbclsvc.home" ] || [ -e "$1/config.xml" ]
}

# Whether the package configured its service before: it enabled the unit once (deb-systemd-helper
# keeps that record through an administrator's disable and a removal, until a purge), or the unit
# is enabled now.
kvb_unit_configured_before() {
  deb-systemd-helper --quiet is-enabled "$unit" || deb-systemd-helper debian-installed "$unit"
}

# Stops the configure step where the recorded home lacks what it was made with ($1 says which
# home and what): a disk that is not mounted leaves an empty mount point there, and a home made
# anew in it would serve empty settings and hide under the disk once it is back. Nothing was
# made, written, enabled, disabled or started; configuring again once the home is back finishes
# the step.
kvb_home_not_there() {
  echo "$package: $1: is its disk mounted? Nothing was changed; once the home is back, run \"dpkg --configure -a\" (or \"dpkg-reconfigure $package\")." >&2
  exit 1
}

# The unit that will run names another home ($1) than the service had, through KELVARA_HOME: says
# so, and for each of the folders after the first three arguments that is not that home and
# still holds some of the service's entries ($2: their names, "|" between; $3: the one a home
# must hold), which of them stay there unused. Nothing is moved: moving a home is the
# administrator's step, with the service stopped, so that no service runs on half of one.
kvb_tell_named_home() {
  kvb_named=$1
  kvb_entries=$2
  kvb_main=$3
  shift 3
  echo "$package: the unit that runs $unit names KELVARA_HOME=$kvb_named, so the $whose's home is there."
  kvb_seen=''
  for kvb_folder in "$@"; do
    if [ -z "$kvb_folder" ] || [ "$kvb_folder" = "$kvb_named" ]; then
      continue
    fi
    case "|$kvb_seen|" in
      *"|$kvb_folder|"*) continue ;;
    esac
    kvb_seen="$kvb_seen|$kvb_folder"
    # The entries there, as a sentence lists them: "a", "a and b", "a, b and c".
    kvb_list=''
    kvb_last=''
    kvb_ifs=$IFS
    IFS='|'
    for kvb_entry in $kvb_entries; do
      IFS=$kvb_ifs
      if [ -e "$root$kvb_folder/$kvb_entry" ]; then
        if [ -n "$kvb_last" ]; then
          kvb_list="${kvb_list:+$kvb_list, }$kvb_last"
        fi
        kvb_last=$kvb_entry
      fi
    done
    IFS=$kvb_ifs
    if [ -z "$kvb_last" ]; then
      continue
    fi
    kvb_list="${kvb_list:+$kvb_list and }$kvb_last"
    if [ -e "$root$kvb_named/$kvb_main" ]; then
      echo "$package: $kvb_folder still holds $kvb_list, which the $whose no longer uses: its home $kvb_named holds its own."
    else
      echo "$package: nothing was moved: $kvb_folder still holds $kvb_list, which the $whose no longer uses; to keep them, stop the service, move them to $kvb_named (in place of what is there) and run \"dpkg-reconfigure $package\"."
    fi
  done
}

# Such a unit, as the program wrote it, would hide the package's own, so an upgrade takes it
# away. A unit there that differs from it is the administrator's and stays; when neither it nor
# a drop-in of its names the package's home (and the package's configure step said nothing of
# it yet), the administrator is told in one line.
kvb_drop_generated_unit() {
  old="$root/etc/systemd/system/$unit"
  if [ -L "$old" ] || [ ! -f "$old" ]; then
    return 0
  fi
  if kvb_generated_unit; then
    rm -f "$old"
    # The links that enabled it name that file: each now names the package's unit, so a service
    # that was enabled stays enabled (deb-systemd-helper's record names the same links, and
    # finds them all there).
    enabled=''
    for link in "$root"/etc/systemd/system/*.wants/"$unit"; do
      if [ -L "$link" ] && [ "$(readlink "$link")" = "/etc/systemd/system/$unit" ]; then
        ln -sfn "/lib/systemd/system/$unit" "$link"
        enabled=yes
      fi
    done
    # One that was disabled stays so: without a record, deb-systemd-helper would take the
    # package's unit for a new one and enable it.
    if [ -z "$enabled" ] && ! deb-systemd-helper debian-installed "$unit"; then
      deb-systemd-helper update-state "$unit" >/dev/null || true
    fi
  elif [ "$home" != "$dir" ] && [ -z "$home_told" ] && [ "$(kvb_unit_home)" != "$home" ]; then
    echo "$package: /etc/systemd/system/$unit is yours and stays; add Environment=KELVARA_HOME=$home to it, where the service's files now are."
  fi
}

# After an upgrade: every process that still runs the service's program the upgrade replaced
# (its /proc/<pid>/exe names that file, deleted): one started by hand, or any where systemd does
# not run to restart it. It serves on from the old program until it is restarted, so each is
# named in one line.
kvb_tell_old_programs() {
  case $program in
    kelvarasvc) kvb_what='KelvaraBackup server' ;;
    kvbclsvc) kvb_what='KelvaraBackup client service' ;;
    *) return 0 ;;
  esac
  kvb_replaced="$root$dir/$program (deleted)"
  for kvb_process in /proc/[0-9]*; do
    if [ "$(readlink "$kvb_process/exe" 2>/dev/null)" = "$kvb_replaced" ]; then
      echo "$package: the $kvb_what in process ${kvb_process#/proc/} still runs the program this upgrade replaced, $dir/$program; restart it to run the new one."
    fi
  done
}
