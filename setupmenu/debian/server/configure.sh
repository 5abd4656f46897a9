  # The server's home (settings, archives, log), private to the service's user, root. Earlier
  # packages kept it in the program's folder; an upgrade moves it here, with the service stopped,
  # unless the home here already holds settings. The storage folder moves with it when its
  # setting is empty; a setting that names a folder of the old home (config.db3 holds the
  # setting's text as it is, so the file names the old home then) keeps that folder where it is,
  # so the setting stays true.
  old="$root$dir"
  new="$root$home"
  recorded=$(kvb_recorded_home)
  # The home stays where the unit that will run has the server work: a unit (or drop-in) of the
  # administrator's in /etc/systemd/system may name another home, or none. Without one the
  # server takes the recorded home when it holds config/, else the folder beside the program,
  # where the server ran until now: InstallDir keeps naming that folder, so the unit, a server
  # started by hand and the administration tool keep to the one home.
  unit_home=$(kvb_unit_home)
  whose=server
  if [ -n "$unit_home" ] && [ "$unit_home" != "$home" ]; then
    installdir="$unit_home"
    home_told=yes
    kvb_tell_named_home "$unit_home" 'config|log|storage|Client Setup' config "$recorded" "$home"
  elif [ -z "$unit_home" ] && [ -d "$old/config" ]; then
    installdir="$dir"
    home_told=yes
    echo "$package: /etc/systemd/system/$unit is yours and stays; it names no KELVARA_HOME, so the server's home stays in $dir, where it runs the server. To move the home to $home, add Environment=KELVARA_HOME=$home to that unit, then run \"dpkg-reconfigure $package\"."
  elif [ -d "$old/config" ] && [ ! -e "$new/config/config.db3" ]; then
    kvb_unit_stop
    # A server started by hand (not through the unit, so nothing here stops it) holds the lock
    # of its home for as long as it runs: its files stay where it works on them, nothing names
    # the new home, and no service starts there. Configuring again once it is stopped moves them.
    if [ -e "$old/config/kelvarasvc.lock" ] && ! flock -n -s "$old/config/kelvarasvc.lock" true; then
      deferred=yes
      echo "$package: a KelvaraBackup server started outside the service is running from $dir, so the server's home stays there and no service was started; stop that server, then run \"dpkg-reconfigure $package\" to move the home to $home."
    else
      mkdir -p "$new"
      chmod 0700 "$new"
      keep=''
      if grep -qsF "$dir/" "$old/config/config.db3" "$old/config/config.db3-wal"; then
        keep=storage
        echo "$package: the storage folder setting names a folder in $dir; the archives stay there until the administration tool moves them."
      fi
      for entry in config log storage "Client Setup"; do
        if [ ! -e "$old/$entry" ] || [ "$entry" = "$keep" ]; then
          continue
        fi
        if [ -d "$new/$entry" ]; then
          rmdir "$new/$entry" 2>/dev/null || true
        fi
        if [ -e "$new/$entry" ]; then
          echo "$package: $dir/$entry stays where it is: $home/$entry exists."
        else
          mv "$old/$entry" "$new/$entry"
        fi
      done
      echo "$package: the server's home moved from $dir to $home."
    fi
  elif [ -d "$old/config" ]; then
    echo "$package: $dir/config stays where it is: $home holds a server's settings already."
  fi
  # The recorded home holds its config folder, without which the server, a server started by
  # hand and the administration tool refuse it. It is made once: at the first install (nothing
  # recorded yet, and dpkg names no version configured before) or by the move above. Later a
  # home without it is a disk that is not mounted, or a home taken away, and the step stops:
  # the recorded home, which removal keeps recorded, and the package's home folder when a
  # package configured before recorded none. A home the administrator's unit names anew gets its
  # config folder only while that folder is there.
  if [ -n "$deferred" ]; then
    :
  elif [ -n "$recorded" ] && [ "$recorded" = "$installdir" ]; then
    if [ ! -d "$root$installdir/config" ]; then
      kvb_home_not_there "the server's home $installdir, recorded as InstallDir, holds no config folder"
    fi
  elif [ -z "$recorded" ] && [ -n "${2:-}" ] && [ "$installdir" = "$home" ] && [ -d "$new" ] && [ ! -d "$new/config" ]; then
    kvb_home_not_there "the server's home $installdir, where the package was configured before, holds no config folder"
  elif [ "$installdir" = "$home" ]; then
    mkdir -p "$new"
    chmod 0700 "$new"
    if [ ! -d "$new/config" ]; then
      mkdir -m 0700 "$new/config"
    fi
  elif [ -d "$root$installdir" ] && [ ! -e "$root$installdir/config" ]; then
    mkdir -m 0700 "$root$installdir/config"
  fi
