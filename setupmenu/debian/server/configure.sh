  # The server's home (settings, archives, log), private to the service's user, root. Earlier
  # packages kept it in the program's folder; an upgrade moves it here, with the service stopped,
  # unless the home here already holds settings. The storage folder moves with it when its
  # setting is empty; a setting that names a folder of the old home (config.db3 holds the
  # setting's text as it is, so the file names the old home then) keeps that folder where it is,
  # so the setting stays true.
  old="$root$dir"
  new="$root$home"
  if [ -d "$old/config" ] && [ ! -e "$new/config/config.db3" ]; then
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
  if [ -z "$deferred" ]; then
    mkdir -p "$new"
    chmod 0700 "$new"
    if [ ! -d "$new/config" ]; then
      mkdir -m 0700 "$new/config"
    fi
  fi
