dir='@KVB_DIR@'
key='@KVB_KEY@'
program='@KVB_SERVICE_PROGRAM@'
unit='@KVB_UNIT@'
root="${DPKG_ROOT:-}"
# The service program writes its unit, and kvbregistry its values, below the root dpkg acts on
# (both read $DPKG_ROOT themselves).

# systemctl: the program KELVARA_SYSTEMCTL names (always called), else systemctl acting on the
# root dpkg acts on, or on the running system when systemd runs it.
kvb_systemctl() {
  if [ -n "${KELVARA_SYSTEMCTL:-}" ]; then
    "$KELVARA_SYSTEMCTL" "$@"
  elif [ -n "$root" ]; then
    systemctl --root="$root" "$@"
  elif [ -d /run/systemd/system ]; then
    systemctl "$@"
  fi
}
