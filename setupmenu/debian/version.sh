#!/bin/sh
# The Debian version of the packages: the project's version followed by the time of the last
# commit (UTC), "1.0.0+20261215.134005", so that the packages of each later commit of main are an
# upgrade to apt. A tree without git history takes the time its packages are made instead (and
# says so); both kinds share the form, so versions order by time whichever made them. Only the
# package metadata carries it: no program is built anew when it changes.
#
#   version.sh stamp <source folder> <stamp file>
#       writes "<commit time in seconds since 1970> <short commit id>" of the source folder's
#       last commit, or "none" without git history, into the stamp file when that changed (a
#       stamp that stays as it was remakes nothing)
#   version.sh version <stamp file> <project version>
#       prints the version the stamp gives
#   version.sh make <stamp file> <project version> <changelog.in> <output folder> <component>:<package>...
#       prints the version, writes <output folder>/package-version.cmake for cpack and each
#       package's changelog, <output folder>/debian/<component>/doc/changelog.gz, naming it
set -e

kvb_stamp_of() {
  if out=$(git -C "$1" log -1 --format='%ct %h' 2>&1) && [ -n "$out" ]; then
    echo "$out"
  else
    echo none
  fi
}

# The version, the date of its changelog entry and what it was made from, one a line.
kvb_version_of() {
  stamp=$(cat "$1")
  if [ "$stamp" = none ] || [ -z "$stamp" ]; then
    seconds=$(date -u +%s)
    made="a tree without git history, on $(LC_ALL=C date -u -d "@$seconds" '+%d %B %Y at %H:%M:%S UTC')"
  else
    seconds=${stamp%% *}
    made="commit ${stamp#* }, committed on $(LC_ALL=C date -u -d "@$seconds" '+%d %B %Y at %H:%M:%S UTC')"
  fi
  echo "$2+$(date -u -d "@$seconds" +%Y%m%d.%H%M%S)"
  LC_ALL=C date -u -R -d "@$seconds"
  echo "$made"
}

case "$1" in
  stamp)
    new=$(kvb_stamp_of "$2")
    if [ ! -f "$3" ] || [ "$(cat "$3")" != "$new" ]; then
      echo "$new" > "$3"
    fi
    ;;
  version)
    kvb_version_of "$2" "$3" | head -n 1
    ;;
  make)
    stamp=$2 base=$3 template=$4 out=$5
    shift 5
    info=$(kvb_version_of "$stamp" "$base")
    version=$(echo "$info" | sed -n 1p)
    date=$(echo "$info" | sed -n 2p)
    made=$(echo "$info" | sed -n 3p)
    if [ "$(cat "$stamp")" = none ]; then
      echo "The source folder has no git history: the packages take the time they are made as their version, $version."
    else
      echo "Package version $version, from $made."
    fi
    echo "set(CPACK_DEBIAN_PACKAGE_VERSION \"$version\")" > "$out/package-version.cmake"
    for entry in "$@"; do
      component=${entry%%:*}
      package=${entry#*:}
      doc="$out/debian/$component/doc"
      mkdir -p "$doc"
      sed -e "s|@KVB_PACKAGE@|$package|g" -e "s|@KVB_DEB_VERSION@|$version|g" \
          -e "s|@KVB_MADE_FROM@|$made|g" -e "s|@KVB_DATE@|$date|g" "$template" > "$doc/changelog"
      gzip -9nf "$doc/changelog"
    done
    ;;
  *)
    echo "usage: version.sh stamp|version|make ..." >&2
    exit 2
    ;;
esac
