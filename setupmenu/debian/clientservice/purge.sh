  # The files the client service kept beside its program, and the answers of its configuration
  # step.
  rm -f "$root$dir/config.xml" "$root$dir/jobhistory.xml" "$root$dir/backuphistory.xml"
  rmdir "$root$dir" 2>/dev/null || true
  if command -v db_purge >/dev/null 2>&1; then
    db_purge || true
  fi
