  # Whether a kvbclsvc runs on the files in the folder $1: one whose KELVARA_HOME names it, or,
  # without one, whose program is there (a program file the unpack replaced since still counts).
  kvb_clsvc_running_on() {
    kvb_folder=$(readlink -f "$1") || kvb_folder=$1
    for kvb_process in /proc/[0-9]*; do
      kvb_name=''
      read -r kvb_name 2>/dev/null < "$kvb_process/comm" || true
      if [ "$kvb_name" != kvbclsvc ]; then
        continue
      fi
      kvb_running=$(readlink "$kvb_process/exe" 2>/dev/null) || continue
      kvb_running=${kvb_running% (deleted)}
      if [ "${kvb_running##*/}" != kvbclsvc ]; then
        continue
      fi
      kvb_works_on=$(tr '\000' '\n' 2>/dev/null < "$kvb_process/environ" | sed -n 's/^KELVARA_HOME=//p' | tail -n 1)
      if [ -z "$kvb_works_on" ]; then
        kvb_works_on=${kvb_running%/*}
      fi
      if [ "$(readlink -f "$kvb_works_on" 2>/dev/null || echo "$kvb_works_on")" = "$kvb_folder" ]; then
        return 0
      fi
    done
    return 1
  }
  # The service's files (config.xml with the account and the jobs, and the two histories) are
  # in its home, private to the service's user, root: the folder its unit names as KELVARA_HOME
  # (a drop-in of the administrator's may name another than the package's), which InstallDir
  # records for kvbclsvc started by hand. Earlier packages kept them beside the program; an
  # upgrade moves them to the home, with the service stopped, unless the home already holds a
  # config.xml: then the old files stay where they are.
  recorded=$(kvb_recorded_home)
  unit_home=$(kvb_unit_home)
  whose='client service'
  if [ -n "$unit_home" ] && [ "$unit_home" != "$home" ]; then
    installdir="$unit_home"
    home_told=yes
    kvb_tell_named_home "$unit_home" 'config.xml|jobhistory.xml|backuphistory.xml' config.xml "$recorded" "$home"
  fi
  old="$root$dir"
  new="$root$installdir"
  moved=''
  files='config.xml jobhistory.xml backuphistory.xml'
  found=''
  for file in $files; do
    if [ -e "$old/$file" ]; then
      found=yes
    fi
  done
  if [ -n "$found" ] && [ ! -e "$new/config.xml" ]; then
    kvb_unit_stop
    # A client service started outside the unit (nothing here stops it) that works on the old
    # files would run on without them: they stay where it works on them, nothing names the new
    # home, and no service starts there. Configuring again once it is stopped moves them.
    if kvb_clsvc_running_on "$old"; then
      deferred=yes
      echo "$package: a KelvaraBackup client service started outside its unit is running on the files in $dir, so they stay there and no service was started; stop that client service, then run \"dpkg-reconfigure $package\" to move them to $installdir."
    else
      mkdir -p "$new"
      chmod 0700 "$new"
      for file in $files; do
        if [ ! -e "$old/$file" ]; then
          continue
        fi
        if [ -e "$new/$file" ]; then
          echo "$package: $dir/$file stays where it is: $installdir/$file exists."
        else
          mv "$old/$file" "$new/$file"
          moved=yes
        fi
      done
      echo "$package: the client service's files moved from $dir to $installdir."
    fi
  elif [ -n "$found" ]; then
    echo "$package: the client service's files in $dir stay where they are: $installdir holds a config.xml already."
  fi
  # The home is known by its mark, which kvbclsvc requires of a recorded home and the package
  # writes once: at the first install (nothing recorded, and dpkg names no version configured
  # before; or a package before this one recorded no home and never made this folder), when it
  # moves the files there, when the home holds config.xml (a home made before the mark), and in
  # a folder a drop-in names anew while that folder is there. A home without it where the package
  # configured the service before is a disk that is not mounted, or a home taken away, whether
  # the unit is enabled or not: the step stops before it writes, disables or starts anything. A
  # home the package made but never configured the service in (it never enabled the unit) has
  # nothing to lose, and takes the mark. The mark's name is kvbclsvc's (kClientServiceHomeMark).
  mark=kvbclsvc.home
  kvb_clsvc_mark() {
    mkdir -p "$new"
    # A home the package takes anew is private to the service's user, as the package makes it.
    if [ "$recorded" != "$installdir" ] || [ -n "$made" ]; then
      chmod 0700 "$new"
    fi
    if [ ! -f "$new/$mark" ]; then
      printf '%s\n' "This folder is the home of the KelvaraBackup client service: kvbclsvc takes it as the home recorded for it only while this file is here." > "$new/$mark"
    fi
  }
  made=''
  if [ ! -e "$new" ]; then
    made=yes
  fi
  if [ -n "$deferred" ]; then
    :
  elif kvb_clsvc_home_kept "$new" || [ -n "$moved" ]; then
    kvb_clsvc_mark
  elif [ -z "$recorded" ] && { [ -z "${2:-}" ] || [ -n "$made" ]; }; then
    kvb_clsvc_mark
  elif [ -n "$recorded" ] && [ "$recorded" != "$installdir" ]; then
    if [ -n "$made" ]; then
      kvb_home_not_there "the client service's home $installdir, which the unit names, does not exist"
    fi
    kvb_clsvc_mark
  elif kvb_unit_configured_before; then
    if [ "$recorded" = "$installdir" ]; then
      where="the client service's home $installdir, recorded as InstallDir,"
    else
      where="the client service's home $installdir, where the package configured it before,"
    fi
    if [ -n "$made" ]; then
      kvb_home_not_there "$where does not exist"
    fi
    kvb_home_not_there "$where holds no $mark"
  else
    kvb_clsvc_mark
  fi
  # The account of config.xml as the configuration step asked for it, when it was answered (the
  # config script marks the server seen then): not when the front end could not ask or the user
  # backed out. The config script offered what the file holds, so the file is written only when
  # an answer differs from it or a password was given: a reinstall or upgrade without new
  # answers leaves it as it is, whatever its administrator changed. The password goes through a
  # pipe, never on a command line, and debconf does not keep it.
  RET=''
  db_fget kelvarabackup-clientservice/host seen || RET=false
  answered="$RET"
  db_get kelvarabackup-clientservice/host || RET=''
  host="$RET"
  if [ -z "$deferred" ] && [ "$answered" = true ] && [ -n "$host" ]; then
    db_get kelvarabackup-clientservice/port || RET=''
    port="$RET"
    db_get kelvarabackup-clientservice/account || RET=''
    account="$RET"
    db_get kelvarabackup-clientservice/password || RET=''
    password="$RET"
    RET=''
    current=$("$root$dir/kvbregistry" get-account "$new/config.xml" 2>/dev/null | sed -n 1,3p) || current=''
    answers=$(printf '%s\n%s\n%s' "$host" "$port" "$account")
    if [ -n "$password" ] || [ "$current" != "$answers" ]; then
      if ! printf '%s\n' "$password" |
          "$root$dir/kvbregistry" set-account "$new/config.xml" "$host" "$port" "$account"; then
        echo "$package: config.xml was not written; dpkg-reconfigure $package asks again" >&2
      fi
    fi
    password=''
  fi
  db_set kelvarabackup-clientservice/password '' || true
  # Done with debconf: what follows may write to standard output.
  db_stop
  # A service without a server and an account has nothing to do: its unit stays disabled and
  # stopped until the configuration step has them.
  if [ -z "$deferred" ]; then
    current=$("$root$dir/kvbregistry" get-account "$new/config.xml" 2>/dev/null) || current=''
    if [ -z "$(printf '%s\n' "$current" | sed -n 3p)" ]; then
      unconfigured=yes
      echo "$package: the client service is not configured, so $unit stays disabled and stopped; run \"dpkg-reconfigure $package\" to give it its backup server and account."
    fi
  fi
