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
    port="$RET"
    db_get kelvarabackup-clientservice/account || RET=''
    account="$RET"
    db_get kelvarabackup-clientservice/password || RET=''
    password="$RET"
    RET=''
    db_set kelvarabackup-clientservice/password '' || true
    current=$("$root$dir/kvbregistry" get-account "$root$dir/config.xml" 2>/dev/null) || current=''
    answered=$(printf '%s\n%s\n%s' "$host" "$port" "$account")
    if [ -n "$password" ] || [ "$current" != "$answered" ]; then
      if ! printf '%s\n' "$password" |
          "$root$dir/kvbregistry" set-account "$root$dir/config.xml" "$host" "$port" "$account"; then
        echo "kelvarabackup-clientservice: config.xml was not written;" \
             "dpkg-reconfigure kelvarabackup-clientservice asks again" >&2
      fi
    fi
    password=''
  fi
  # Done with debconf: what follows may write to standard output.
  db_stop
