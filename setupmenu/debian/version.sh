#!/bin/sh
# The Debian version of the packages: the project's version followed by the time of the commit
# the source tree is (UTC), "1.0.0+20261215.134005", so that the packages of each later commit of
# main are an upgrade to apt. A commit made in the same second as earlier commits of its history
# gets their number behind it, "1.0.0+20261215.134005.1", so commits of one second rise in their
# order too. The commit comes from the tree's own git history, whatever commit-stamp holds (a
# filled one committed by mistake would stop the versions rising), else, in a tree that `git
# archive` made, from the file commit-stamp beside this script, which git archive fills in
# (export-subst; without git history the commits of one second cannot be told apart, and each
# takes the version of the first of them). A shallow clone whose history stops within its
# commit's second may lack earlier commits of that second, so it could give another number than a
# whole clone of the same commit: it has no version (one cut off before that second has its own). A tree without one makes no package and says why, rather than inventing one. Only
# the package metadata carries it: no program is built anew when it changes.
#
#   version.sh stamp <source folder> <stamp file>
#       writes "<commit time in seconds since 1970> <short commit id> <earlier commits of that
#       second>" of the source folder's commit, "shallow" for a shallow clone that cannot count
#       them, or "none" when it has none, into the stamp file when that changed (a stamp that
#       stays as it was remakes nothing)
#   version.sh version <stamp file> <project version>
#       prints the version the stamp gives; fails without one
#   version.sh make <stamp file> <project version> <changelog.in> <output folder> <component>:<package>...
#       prints the version, writes <output folder>/package-version.cmake for cpack and each
#       package's changelog, <output folder>/debian/<component>/doc/changelog.gz, naming it;
#       fails, making nothing, without a version
set -e

archived="$(dirname "$0")/commit-stamp"

# What a stamp is: a time, a commit id and, where git told it, the number of earlier commits of
# that second. Anything else (a warning git printed, an unfilled export-subst) is none.
kvb_is_stamp() {
  printf '%s\n' "$1" | grep -Eqx '[0-9]+ [0-9a-f]+( [0-9]+)?'
}

# git on the source folder, whoever owns the checkout (packaging as root a checkout of a
# developer's: git would refuse it as of "dubious ownership" and hide its history), its
# warnings left out.
kvb_git() {
  folder=$1
  shift
  git -c safe.directory='*' -C "$folder" "$@" 2>/dev/null
}

kvb_stamp_of() {
  # The folder's own git history, not that of a repository it happens to lie in.
  top=$(kvb_git "$1" rev-parse --show-toplevel) || top=''
  if [ -n "$top" ] && [ "$(cd "$top" && pwd -P)" = "$(cd "$1" && pwd -P)" ] &&
      commit=$(kvb_git "$1" log -1 --format='%ct %h') && kvb_is_stamp "$commit"; then
    seconds=${commit%% *}
    if [ "$(kvb_git "$1" rev-parse --is-shallow-repository)" = true ]; then
      # The history stops at the commits the shallow file names. When each of them is older
      # than the commit's second, every earlier commit of that second lies within what is
      # here, and the count is a whole clone's; otherwise it cannot be told.
      shallow=$(kvb_git "$1" rev-parse --git-path shallow) || shallow=''
      case $shallow in /*) ;; *) shallow="$1/$shallow" ;; esac
      for edge in $(cat "$shallow" 2>/dev/null || echo unknown); do
        edge_time=$(kvb_git "$1" log -1 --format=%ct "$edge") || edge_time=''
        if [ -z "$edge_time" ] || [ "$edge_time" -ge "$seconds" ]; then
          echo shallow
          return 0
        fi
      done
    fi
    same=$(kvb_git "$1" log --format=%ct | grep -cx "$seconds") || same=1
    echo "$commit $((same - 1))"
    return 0
  fi
  # A tree git archive made: the commit it was made from.
  if [ -f "$archived" ]; then
    filled=$(sed -n 1p "$archived")
    if kvb_is_stamp "$filled"; then
      echo "$filled"
      return 0
    fi
  fi
  echo none
}

# The version, the date of its changelog entry and what it was made from, one a line; fails on a
# stamp without a commit.
kvb_version_of() {
  stamp=$(cat "$1")
  kvb_is_stamp "$stamp" || return 1
  seconds=${stamp%% *}
  rest=${stamp#* }
  commit=${rest%% *}
  earlier=0
  if [ "$rest" != "$commit" ]; then
    earlier=${rest#* }
  fi
  tail=''
  if [ "$earlier" -gt 0 ]; then
    tail=".$earlier"
  fi
  echo "$2+$(date -u -d "@$seconds" +%Y%m%d.%H%M%S)$tail"
  LC_ALL=C date -u -R -d "@$seconds"
  echo "commit $commit, committed on $(LC_ALL=C date -u -d "@$seconds" '+%d %B %Y at %H:%M:%S UTC')"
}

kvb_no_version() {
  if [ "$(cat "$1" 2>/dev/null)" = shallow ]; then
    echo "The source folder has no version: it is a shallow clone, which may lack earlier commits of its commit's second that the version counts; fetch its whole history (git fetch --unshallow) to make packages; no package is made." >&2
  else
    echo "The source folder has no version: it is no git checkout of its own, and $archived holds no commit (git archive fills it in); no package is made." >&2
  fi
  exit 1
}

case "$1" in
  stamp)
    new=$(kvb_stamp_of "$2")
    if [ ! -f "$3" ] || [ "$(cat "$3")" != "$new" ]; then
      echo "$new" > "$3"
    fi
    ;;
  version)
    info=$(kvb_version_of "$2" "$3") || kvb_no_version "$2"
    echo "$info" | sed -n 1p
    ;;
  make)
    stamp=$2 base=$3 template=$4 out=$5
    shift 5
    info=$(kvb_version_of "$stamp" "$base") || kvb_no_version "$stamp"
    version=$(echo "$info" | sed -n 1p)
    date=$(echo "$info" | sed -n 2p)
    made=$(echo "$info" | sed -n 3p)
    echo "Package version $version, from $made."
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
