  # The service's files (config.xml with the account and the jobs, and the two histories) are
  # in its home, private to the service's user, root. Earlier packages kept them beside the
  # program; an upgrade moves them here, with the service stopped, unless the home here already
  # holds a config.xml: then the old files stay where they are.
  old="$root$dir"
  new="$root$home"
  mkdir -p "$new"
  chmod 0700 "$new"
  files='config.xml jobhistory.xml backuphistory.xml'
  found=''
  for file in $files; do
    if [ -e "$old/$file" ]; then
      found=yes
    fi
  done
  if [ -n "$found" ] && [ ! -e "$new/config.xml" ]; then
    kvb_unit_stop
    for file in $files; do
      if [ ! -e "$old/$file" ]; then
        continue
      fi
      if [ -e "$new/$file" ]; then
        echo "$package: $dir/$file stays where it is: $home/$file exists."
      else
        mv "$old/$file" "$new/$file"
      fi
    done
    echo "$package: the client service's files moved from $dir to $home."
  elif [ -n "$found" ]; then
    echo "$package: the client service's files in $dir stay where they are: $home holds a config.xml already."
  fi
  # The account of config.xml as the configuration step asked for it. The config script offered
  # what the file holds, so the file is written only when an answer differs from it or a
  # password was given: a reinstall or upgrade without new answers leaves it as it is, whatever
  # its administrator changed. Nothing was asked on a non-interactive install (no host): then
  # the file stays as it is too. The password goes through a pipe, never on a command line, and
  # debconf does not keep it.
  RET=''
  db_get kelvarabackup-clientservice/host || RET=''
  host="$RET"
  if [ -n "$host" ]; then
    db_get kelvarabackup-clientservice/port || RET=''
    # An empty port is the one the question offers.
    port="${RET:-17017}"
    db_get kelvarabackup-clientservice/account || RET=''
    account="$RET"
    db_get kelvarabackup-clientservice/password || RET=''
    password="$RET"
    RET=''
    db_set kelvarabackup-clientservice/password '' || true
    current=$("$root$dir/kvbregistry" get-account "$new/config.xml" 2>/dev/null) || current=''
    answered=$(printf '%s\n%s\n%s' "$host" "$port" "$account")
    if [ -n "$password" ] || [ "$current" != "$answered" ]; then
      if ! printf '%s\n' "$password" |
          "$root$dir/kvbregistry" set-account "$new/config.xml" "$host" "$port" "$account"; then
        echo "kelvarabackup-clientservice: config.xml was not written;" \
             "dpkg-reconfigure kelvarabackup-clientservice asks again" >&2
      fi
    fi
    password=''
  fi
  # Done with debconf: what follows may write to standard output.
  db_stop
