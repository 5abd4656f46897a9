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
  elif [ -d "$old/config" ]; then
    echo "$package: $dir/config stays where it is: $home holds a server's settings already."
  fi
  mkdir -p "$new"
  chmod 0700 "$new"
  if [ ! -d "$new/config" ]; then
    mkdir -m 0700 "$new/config"
  fi
