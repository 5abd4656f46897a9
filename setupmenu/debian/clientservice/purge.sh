  # The client service's files (with the record of a run it was killed in, and the home's mark)
  # and its home, the answers of its configuration step, and files an upgrade left beside the
  # program (the home held a config.xml already).
  for folder in "$root$home" "$root$dir"; do
    rm -f "$folder/config.xml" "$folder/jobhistory.xml" "$folder/backuphistory.xml" \
      "$folder/runinprogress.xml" "$folder/kvbclsvc.home"
    rmdir "$folder" 2>/dev/null || true
  done
  if command -v db_purge >/dev/null 2>&1; then
    db_purge || true
  fi
