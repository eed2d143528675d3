#!/usr/bin/env bash
# vesk-serve.exe and vesk.exe started and stopped under Wine many times
# (default 100 runs each), each run with a clip each way and a connection
# still open at exit; prints the number of runs that faulted or did not exit 0
# (bench/wine_exit_loop.py says how each program is driven).
#   scripts/wine-exit-loop.sh [runs [serve|desktop|both|PROGRAM.exe]]   (after `make windows`)
# The default is both, vesk-serve.exe first. A program named vesk.exe is
# driven as the desktop program, any other as vesk-serve.exe.
# Everything runs in a network namespace with loopback only (with private X11
# sockets for the desktop program), with a Wine prefix that lives for each
# program's run alone.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${WINDOWS_PROGRAM_BUILD:-build-mingw}
RUNS=${1:-100}
which=${2:-both}
case "$which" in
  serve) programs=("$ROOT/$BUILD/tools/vesk-serve.exe") ;;
  desktop) programs=("$ROOT/$BUILD/vesk-desktop/vesk.exe") ;;
  both) programs=("$ROOT/$BUILD/tools/vesk-serve.exe" "$ROOT/$BUILD/vesk-desktop/vesk.exe") ;;
  *) programs=("$which") ;;
esac
for exe in "${programs[@]}"; do
  [ -f "$exe" ] || { echo "wine-exit-loop: $exe is missing (make windows)" >&2; exit 1; }
done

# Faults are what this counts: Wine's own error lines stay on, and its heap
# checks make a write after free fault at once rather than now and then.
export WINEDEBUG=fixme-all,warn+heap WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY
status=0
for exe in "${programs[@]}"; do
  exe=$(realpath "$exe")
  mode=()
  [ "$(basename "$exe")" = vesk.exe ] && mode=(--desktop)
  work=$(mktemp -d -t vesk-exitloop.XXXXXX)
  export WINEPREFIX="$work/prefix"
  start=$SECONDS
  unshare --net --mount --propagation private -- bash -c '
    set -e
    ip link set lo up
    # X sockets of this namespace stay private.
    mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
    mkdir -p "$WINEPREFIX" && wineserver -p
    timeout 300 wineboot --init >/dev/null 2>&1 || true
    rc=0
    /usr/bin/python3 bench/wine_exit_loop.py "$0" --runs "$1" "${@:2}" || rc=$?
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    exit "$rc"
  ' "$exe" "$RUNS" "${mode[@]}" || status=1
  echo "wine-exit-loop: $(basename "$exe"): $((SECONDS - start)) s under $(wine --version 2>/dev/null)"
  rm -rf "$work"
done
exit "$status"
