# The scheduler's start-up entry is the package's (a conffile). A scheduler run by hand as root
# on a machine without the package writes one of its own there, marked as its own; the package
# takes its place, where dpkg would otherwise ask whether to keep it.
if [ "$1" = install ]; then
  entry="$root/etc/xdg/autostart/kvbschedule.desktop"
  if [ -f "$entry" ] && grep -qx 'X-KelvaraBackup-WrittenBy=kvbschedule' "$entry"; then
    rm -f "$entry"
  fi
fi
