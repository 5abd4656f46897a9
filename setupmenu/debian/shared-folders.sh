#!/bin/sh
# Takes the folders of the system that no package owns out of the packages' file lists: /opt,
# which base-files makes on every system without listing it. Listed by a package, dpkg would
# take /opt for that package's own folder and remove it with the last such package, or warn on
# every removal that it is not empty. dpkg unpacks /opt/kelvara into the /opt that is there.
#
#   shared-folders.sh <package.deb>...
set -e
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for deb in "$@"; do
  deb=$(realpath "$deb")
  (
    cd "$work"
    ar x "$deb" data.tar.gz
    tar -tzf data.tar.gz > listed
    if grep -qx './opt/' listed; then
      # Written anew from its files, every other entry in its place and as it was (tar's own
      # --delete loses entries of these archives).
      mkdir tree
      tar -xzf data.tar.gz -C tree --preserve-permissions
      grep -vx './opt/' listed > kept
      rm data.tar.gz
      tar -C tree --no-recursion --owner=root:0 --group=root:0 --format=gnu -cf data.tar -T kept
      gzip -9n data.tar
      # Replaced where it stands: dpkg wants debian-binary, control and data in that order.
      ar r "$deb" data.tar.gz
    fi
    rm -rf tree listed kept data.tar data.tar.gz
  )
done
