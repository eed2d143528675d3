#!/usr/bin/env bash
# The whole Windows program under Wine, driven by the independent Python phone
# of tests/interop: vesk-serve.exe through the interop suite's own tests, then
# vesk.exe on an X display with a notification area (tests/windows).
#
# Runs only when a mingw sysroot is found (scripts/windows-sysroot.sh path:
# the cache, or the prebuilt one in ../shared/windows-sysroot); otherwise it
# says so in one line and passes. Everything runs in a network namespace with
# loopback only, with a Wine prefix that lives for this run alone.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${WINDOWS_PROGRAM_BUILD:-build-mingw}
JOBS=${JOBS:-2}
PY=/usr/bin/python3

# --build-only builds and stops; --prebuilt runs the programs that an earlier
# run built (on another system than this one: a Debian 13 root runs the ones
# Debian 12 built).
mode=all
case "${1:-}" in
  --build-only) mode=build ;;
  --prebuilt) mode=run ;;
esac

if [ "$mode" != run ] && ! sysroot=$(scripts/windows-sysroot.sh path 2>/dev/null); then
  echo "test-windows-program: skipped: no Windows sysroot (neither the cache nor ../shared/windows-sysroot)"
  exit 0
fi
if [ "$mode" != build ]; then
  for tool in wine wineserver unshare Xvfb trayer xclip xdotool zbarimg; do
    command -v "$tool" >/dev/null || { echo "test-windows-program: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
fi

start=$SECONDS
if [ "$mode" = run ]; then
  for f in "$BUILD/vesk-desktop/vesk.exe" "$BUILD/tools/vesk-serve.exe" "$BUILD/tools/vesk-phone.exe" \
           build-windows/vesk-clipboard-formats.exe build-windows/vesk-tray-place.exe; do
    [ -e "$f" ] || { echo "test-windows-program: --prebuilt: $f missing" >&2; exit 1; }
  done
  ls "$BUILD"/vesk-*-win64.exe >/dev/null 2>&1 ||
    { echo "test-windows-program: --prebuilt: no installer in $BUILD" >&2; exit 1; }
else
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DVESK_MINGW_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON >/dev/null
  cmake --build "$BUILD" -j"$JOBS" --target vesk vesk-serve vesk-phone >/dev/null
  # The installer is packed again only when the program changed.
  installer=$(ls "$BUILD"/vesk-*-win64.exe 2>/dev/null | head -n 1 || true)
  if [ -z "$installer" ] || [ "$BUILD/vesk-desktop/vesk.exe" -nt "$installer" ]; then
    command -v makensis >/dev/null || { echo "test-windows-program: makensis missing (scripts/install-deps.sh)" >&2; exit 1; }
    (cd "$BUILD" && cpack -G NSIS >/dev/null)
  fi
  # The small Win32 programs of the suite: one reads the clipboard's formats, one
  # reads where Wine places its tray icons (tests/windows/test_windows_desktop.py).
  cmake -S windows -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON >/dev/null
  cmake --build build-windows -j"$JOBS" --target vesk-clipboard-formats vesk-tray-place >/dev/null
  echo "test-windows-program: built in $((SECONDS - start)) s"
  [ "$mode" = build ] && exit 0
fi

work=$(mktemp -d -t vesk-winprog.XXXXXX)
export WINEPREFIX="$work/prefix"
cleanup() {
  WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
  WINEPREFIX="$WINEPREFIX" wineserver -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY

# The interop suite finds vesk-serve in $VESK_BUILD/tools: there it is the
# Windows program under Wine.
mkdir -p "$work/build/tools"
# Wine's heap checks (a freed block filled and checked, a guard after each
# block) turn a write after free or past a block into a fault at once, where
# it would otherwise break the heap silently now and then.
export VESK_WINE_HEAP_CHECKS="-all,err+heap,warn+heap"
cat >"$work/build/tools/vesk-serve" <<EOF
#!/bin/sh
WINEDEBUG=$VESK_WINE_HEAP_CHECKS exec wine "$ROOT/$BUILD/tools/vesk-serve.exe" "\$@"
EOF
chmod +x "$work/build/tools/vesk-serve"

# Screenshots go where VESK_WINDOWS_SCREENSHOTS says (docs/screenshots to refresh them).
[ -n "${VESK_WINDOWS_SCREENSHOTS:-}" ] && export VESK_WINDOWS_SCREENSHOTS=$(realpath "$VESK_WINDOWS_SCREENSHOTS")
export VESK_WINDOWS_BUILD="$ROOT/$BUILD" VESK_WINDOWS_TOOLS="$ROOT/build-windows"
# Wine creates its sockets in the wineserver, so the prefix's wineserver must
# start inside the namespace: the whole run is one namespace.
status=0
timeout 1500 unshare --net --mount --propagation private -- bash -c '
  set -e
  ip link set lo up
  # X sockets of this namespace stay private.
  mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  # A wineserver that stays for the whole run, then the prefix.
  mkdir -p "$WINEPREFIX" && wineserver -p
  timeout 300 wineboot --init >/dev/null 2>&1 || true
  VESK_EVENT_TIMEOUT=60 VESK_BUILD="$0" '"$PY"' -m pytest -q -rsx -p no:cacheprovider tests/interop/test_server.py \
    -k "pairing_with_the_link or trusted_phone_reconnects or clips_cross_both_ways or forget_closes"
  '"$PY"' -m pytest -q -rsx -p no:cacheprovider tests/windows
' "$work/build" || status=$?
if [ "$status" -ne 0 ]; then
  echo "test-windows-program: FAILED" >&2
  exit 1
fi
echo "test-windows-program: passed under $(wine --version 2>/dev/null) in $((SECONDS - start)) s"
