#!/usr/bin/env bash
# A Debian 13 (trixie) root, made with mmdebstrap from the Debian registry that
# this machine's own apt sources name, cached outside the clone and keyed by
# its package lists.
#
#   scripts/debian13-root.sh ensure [-n] [SET...]
#       Prints the path of a ready root that holds the base set
#       (scripts/debian13/base.list) and every named SET
#       (scripts/debian13/SET.list), making it when missing. With -n the base
#       set is left out: the root holds only the named sets (a fresh system to
#       install a package on). The root is
#       ${XDG_CACHE_HOME:-~/.cache}/vesk/debian13-<key>, where key is a hash of
#       the suite and the lists' contents: change a list and a new root is made
#       (roots of other keys are left alone; `prune` removes them). Downloaded
#       .deb files are kept in ${XDG_CACHE_HOME:-~/.cache}/vesk/debian13-apt, so
#       a remade root downloads only what changed. Safe to call concurrently
#       (one maker at a time; the others wait and reuse its root).
#   scripts/debian13-root.sh run [-b DIR]... [-C DIR] [-e VAR=VALUE]... ROOT -- CMD [ARG...]
#       Runs CMD as root inside ROOT, in its own mount and PID namespaces (all
#       of CMD's processes end with it), ROOT being that namespace's "/"
#       (pivot_root; so `nsenter -m` from inside stays in it): /proc, /dev (rbind), /sys (rbind), a
#       tmpfs /tmp and /run are mounted, ROOT is bind-mounted onto itself (so
#       `unshare --mount` works inside) and /etc/resolv.conf is the machine's.
#       -b DIR binds the machine's DIR at the same path inside (a clone, a cache);
#       -C DIR runs CMD in DIR (inside; default /);
#       -e sets a variable (the environment inside is otherwise PATH, HOME=/root,
#       LANG=C.UTF-8, TERM and CI when set). The network is the machine's: a
#       story that needs its own network runs `unshare --net` itself.
#       Exit status: CMD's.
#   scripts/debian13-root.sh path [-n] [SET...]
#       Prints the path `ensure` would give, without making it (exit 1 when it
#       is not made yet).
#   scripts/debian13-root.sh prune
#       Removes roots left half-made by an interrupted `ensure`.
#
# A list holds package names, one or more a line, `#` comments allowed.
# Roots are made with --variant=apt and no recommends; apt inside keeps the
# lists of the day the root was made, so `run ROOT -- apt-get install X` works,
# but a step should name what it needs in a list rather than install it.
# Needs root (mmdebstrap in root mode, mounts); Debian 12's mmdebstrap.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
LISTS="$HERE/debian13"
SUITE=trixie
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/vesk"
APT_CACHE="$CACHE/debian13-apt"
# Bumped when the way a root is made changes, so old roots are not reused.
RECIPE=3

die() { echo "debian13-root: $*" >&2; exit 1; }

# The registry's URI as this machine's apt names it: the first deb822 source
# (or sources.list line) whose suite is the machine's own release, not security.
registry_uri() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    uri=$(awk '
      /^[[:space:]]*$/ { if (u != "" && s ~ /(^| )[a-z]+( |$)/ && u !~ /security/) { print u; exit } u=""; s=""; next }
      /^URIs:/ { u=$2 }
      /^Suites:/ { $1=""; s=$0 }
      END { if (u != "" && u !~ /security/) print u }' "$f" | head -n1)
    [ -n "$uri" ] && { echo "$uri"; return; }
  done
  if [ -e /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $2 !~ /^\[/ && $2 !~ /security/ { print $2; exit }
               $1 == "deb" && $2 ~ /^\[/ { for (i = 3; i <= NF; i++) if ($i ~ /\]$/) { if ($(i+1) !~ /security/) { print $(i+1); exit } } }' \
          /etc/apt/sources.list)
    [ -n "$uri" ] && { echo "$uri"; return; }
  fi
  die "no Debian registry found in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list"
}

# Package names of the base list and the named sets, sorted, one a line.
# BASE is "base", or empty after -n.
BASE=base
packages() {
  local set
  for set in $BASE "$@"; do
    [ -f "$LISTS/$set.list" ] || die "no package list $LISTS/$set.list"
    sed -e 's/#.*//' "$LISTS/$set.list" | tr -s ' \t' '\n\n'
  done | sed '/^$/d' | sort -u
}

root_path() {
  local key
  key=$( { echo "$SUITE $RECIPE ${BASE:-nobase}"; packages "$@"; } | sha256sum | cut -c1-16)
  echo "$CACHE/debian13-$key"
}

ensure_mmdebstrap() {
  command -v mmdebstrap >/dev/null && return
  echo "debian13-root: installing mmdebstrap" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
}

make_root() {
  local root=$1; shift
  local uri tmp include
  uri=$(registry_uri)
  ensure_mmdebstrap
  # mount: the umount with which `run` lets go of this machine's tree.
  include=$( { echo mount; packages "$@"; } | sort -u | paste -sd, -)
  mkdir -p "$APT_CACHE"
  tmp="$root.making.$$"
  rm -rf "$tmp"
  echo "debian13-root: making $root (${SUITE}, $(packages "$@" | wc -l) listed packages)" >&2
  # The .deb cache goes in before apt runs and comes out at the end; the root
  # keeps its apt lists so that steps may query apt and download inside it.
  mmdebstrap --quiet --variant=apt --mode=root --skip=download/empty --skip=cleanup/apt/lists \
    --aptopt='APT::Install-Recommends "false"' \
    --include="$include" \
    --setup-hook='mkdir -p "$1"/var/cache/apt/archives' \
    --setup-hook="sync-in $APT_CACHE /var/cache/apt/archives/" \
    --customize-hook="sync-out /var/cache/apt/archives $APT_CACHE" \
    --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb' \
    --customize-hook='printf "#!/bin/sh\nexit 101\n" > "$1"/usr/sbin/policy-rc.d; chmod 755 "$1"/usr/sbin/policy-rc.d' \
    "$SUITE" "$tmp" "deb $uri $SUITE main" >&2 \
    || { rm -rf "$tmp"; die "mmdebstrap failed"; }
  packages "$@" > "$tmp/.vesk-packages"
  mv "$tmp" "$root"
}

cmd_ensure() {
  local root
  root=$(root_path "$@")
  if [ ! -e "$root/.vesk-packages" ]; then
    mkdir -p "$CACHE"
    exec 9>"$CACHE/debian13.lock"
    flock 9
    [ -e "$root/.vesk-packages" ] || make_root "$root" "$@"
    flock -u 9
  fi
  echo "$root"
}

cmd_path() {
  local root
  root=$(root_path "$@")
  echo "$root"
  [ -e "$root/.vesk-packages" ]
}

cmd_run() {
  local binds=() envs=() dir=/
  while [ $# -gt 0 ]; do
    case "$1" in
      -b) binds+=("$(realpath "$2")"); shift 2 ;;
      -e) envs+=("$2"); shift 2 ;;
      -C) dir=$2; shift 2 ;;
      --) shift; break ;;
      -*) die "run: unknown option $1" ;;
      *) break ;;
    esac
  done
  [ $# -ge 1 ] || die "run: no ROOT"
  local root; root=$(realpath "$1"); shift
  [ "${1:-}" = -- ] && shift
  [ $# -ge 1 ] || die "run: no command"
  [ -e "$root/.vesk-packages" ] || die "run: $root is not a made root"
  local env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
             LANG=C.UTF-8 TERM="${TERM:-dumb}")
  [ -n "${CI:-}" ] && env+=(CI="$CI")
  env+=("${envs[@]}")
  ROOT="$root" DIR="$dir" BINDS="$(printf '%s\n' "${binds[@]}")" \
    exec unshare --mount --pid --fork --propagation private -- bash -c '
      set -e
      mount --bind "$ROOT" "$ROOT"
      mount -t proc proc "$ROOT/proc"
      mount --rbind /dev "$ROOT/dev"
      mount --rbind /sys "$ROOT/sys"
      mount -t tmpfs -o mode=1777 tmpfs "$ROOT/tmp"
      mount -t tmpfs -o mode=755 tmpfs "$ROOT/run"
      mkdir -p "$ROOT/run/lock" "$ROOT/run/user"
      rm -f "$ROOT/etc/resolv.conf"; cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
      while IFS= read -r d; do
        [ -n "$d" ] || continue
        mkdir -p "$ROOT$d"
        mount --rbind "$d" "$ROOT$d"
      done <<< "$BINDS"
      # The root becomes the namespace'"'"'s own "/" (pivot_root, not chroot), so
      # that nsenter -m from inside it lands in it again.
      mkdir -p "$ROOT/.vesk-old-root"
      cd "$ROOT"
      pivot_root . .vesk-old-root
      exec /bin/sh -c "umount -l /.vesk-old-root && cd \"\$0\" && exec \"\$@\"" "$DIR" "$@"' \
      bash env -i "${env[@]}" "$@"
}

cmd_prune() {
  local d
  for d in "$CACHE"/debian13-*.making.*; do
    [ -e "$d" ] && { echo "debian13-root: removing $d" >&2; rm -rf "$d"; }
  done
  return 0
}

[ "$(id -u)" -eq 0 ] || die "needs root (mmdebstrap in root mode, mounts)"
case "${1:-}" in
  ensure|path)
    cmd=$1; shift
    [ "${1:-}" = -n ] && { BASE=""; shift; }
    "cmd_$cmd" "$@" ;;
  run) shift; cmd_run "$@" ;;
  prune) shift; cmd_prune "$@" ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
esac
