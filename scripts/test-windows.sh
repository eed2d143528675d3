#!/usr/bin/env bash
# Builds the Windows platform layer with mingw-w64 and runs its tests under
# Wine, in a Wine prefix of its own that lives only for this run.
#   scripts/test-windows.sh [--build-only | --prebuilt] [test-name-filter]
# --build-only builds and stops; --prebuilt runs what an earlier run built (on
# another system than this one: a Debian 13 root runs what Debian 12 built).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=all
case "${1:-}" in
  --build-only) mode=build; shift ;;
  --prebuilt) mode=run; shift ;;
esac

BUILD=${WINDOWS_BUILD:-build-windows}
JOBS=${JOBS:-2}
WERROR=OFF
[ -n "${CI:-}" ] && WERROR=ON

tools=(wine wineserver)
[ "$mode" = run ] || tools=(x86_64-w64-mingw32-g++-posix)
[ "$mode" = all ] && tools+=(wine wineserver)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "test-windows: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
done

if [ "$mode" != run ]; then
  cmake -S windows -B "$BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=$WERROR >/dev/null
  cmake --build "$BUILD" -j"$JOBS"
  [ "$mode" = build ] && exit 0
elif [ ! -e "$BUILD/vesk-windows-tests.exe" ]; then
  echo "test-windows: --prebuilt: $BUILD/vesk-windows-tests.exe missing" >&2
  exit 1
fi

prefix=$(mktemp -d -t vesk-wine.XXXXXX)
log="$prefix.log"
cleanup() {
  # Only the wineserver of this prefix: the one this run started.
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  WINEPREFIX="$prefix" wineserver -w 2>/dev/null || true
  rm -rf "$prefix" "$log"
}
trap cleanup EXIT

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko installers and no desktop menu entries for a throwaway prefix.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
# A prefix for 64-bit programs only: the test program is 64-bit.
export WINEARCH=win64
# Windows has no display here; the clipboard works without one.
unset DISPLAY WAYLAND_DISPLAY

echo "test-windows: creating the Wine prefix"
timeout 300 wineboot --init >/dev/null 2>&1 || true

status=0
# A hung test ends the run; the cleanup then stops what is left in the prefix.
timeout 300 wine "$BUILD/vesk-windows-tests.exe" "$@" 2>&1 | tee "$log" || status=$?
# The closing line is the result; a crash leaves none.
summary=$(tail -n 1 "$log" | tr -d '\r')
if ! [[ "$summary" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed,\ ([0-9]+)\ skipped$ ]]; then
  echo "test-windows: the test program ended without its summary (status $status)" >&2
  exit 1
fi
if [ "${BASH_REMATCH[2]}" -ne 0 ] || [ "$status" -ne 0 ] || [ "${BASH_REMATCH[1]}" -eq 0 ]; then
  echo "test-windows: FAILED" >&2
  exit 1
fi
echo "test-windows: ${BASH_REMATCH[1]} passed, ${BASH_REMATCH[3]} skipped (listed above with" \
  "their reasons) under $(wine --version 2>/dev/null)"
