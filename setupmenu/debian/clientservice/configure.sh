  # The account of config.xml as the configuration step asked for it. Nothing was asked on a
  # non-interactive install (no host): then the file stays as it is. The password goes through
  # a pipe, never on a command line, and debconf does not keep it.
  RET=''
  db_get kelvarabackup-clientservice/host || RET=''
  host="$RET"
  if [ -n "$host" ]; then
    db_get kelvarabackup-clientservice/port || RET=''
    port="$RET"
    db_get kelvarabackup-clientservice/account || RET=''
    account="$RET"
    db_get kelvarabackup-clientservice/password || RET=''
    if ! printf '%s\n' "$RET" |
        "$root$dir/kvbregistry" set-account "$root$dir/config.xml" "$host" "$port" "$account"; then
      echo "kelvarabackup-clientservice: config.xml was not written;" \
           "dpkg-reconfigure kelvarabackup-clientservice asks again" >&2
    fi
    RET=''
    db_set kelvarabackup-clientservice/password '' || true
  fi
  # Done with debconf: what follows may write to standard output.
  db_stop
