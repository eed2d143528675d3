#!/usr/bin/env bash
# vesk-serve.exe started and stopped under Wine many times (default 100), each
# run with a phone that pairs, a clip each way and a connection still open at
# exit; prints the number of runs that faulted or did not exit 0.
#   scripts/wine-exit-loop.sh [runs [vesk-serve.exe]]   (after `make windows`)
# Everything runs in a network namespace with loopback only, with a Wine
# prefix that lives for this run alone.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${WINDOWS_PROGRAM_BUILD:-build-mingw}
RUNS=${1:-100}
exe=$(realpath "${2:-$ROOT/$BUILD/tools/vesk-serve.exe}")
[ -f "$exe" ] || { echo "wine-exit-loop: $exe is missing (make windows)" >&2; exit 1; }

work=$(mktemp -d -t vesk-exitloop.XXXXXX)
export WINEPREFIX="$work/prefix"
cleanup() {
  WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
  WINEPREFIX="$WINEPREFIX" wineserver -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Faults are what this counts: Wine's own error lines stay on.
export WINEDEBUG=fixme-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY
start=$SECONDS
status=0
unshare --net -- bash -c '
  set -e
  ip link set lo up
  mkdir -p "$WINEPREFIX" && wineserver -p
  timeout 300 wineboot --init >/dev/null 2>&1 || true
  /usr/bin/python3 bench/wine_exit_loop.py "$0" --runs "$1"
' "$exe" "$RUNS" || status=$?
echo "wine-exit-loop: $((SECONDS - start)) s under $(wine --version 2>/dev/null)"
exit "$status"
