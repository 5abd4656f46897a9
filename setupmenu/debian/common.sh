dir='@KVB_DIR@'
key='@KVB_KEY@'
program='@KVB_SERVICE_PROGRAM@'
unit='@KVB_UNIT@'
root="${DPKG_ROOT:-}"
# The service program writes its unit below the root dpkg acts on.
if [ -n "$root" ] && [ -z "${KELVARA_SYSTEMD_DIR:-}" ]; then
  KELVARA_SYSTEMD_DIR="$root/etc/systemd/system"
  export KELVARA_SYSTEMD_DIR
fi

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
