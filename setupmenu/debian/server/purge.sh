  # The archives are every client's backups: a purge leaves the server's home and says where.
  if [ -d "$root$home" ]; then
    echo "$package: the server's settings, archives and log stay in $home (archives of a storage folder set elsewhere stay there); delete them by hand when nobody needs them."
  fi
