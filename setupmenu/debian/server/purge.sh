  # The archives are every client's backups: a purge leaves the server's home and says where
  # (the folder beside the programs too, where an administrator's unit kept it).
  for kvb_kept in "$home" "$dir"; do
    if [ -d "$root$kvb_kept/config" ] || { [ "$kvb_kept" = "$home" ] && [ -d "$root$home" ]; }; then
      echo "$package: the server's settings, archives and log stay in $kvb_kept (archives of a storage folder set elsewhere stay there); delete them by hand when nobody needs them."
    fi
  done
