#!/usr/bin/env bash
# `make windows`: the whole program cross-built for 64-bit Windows with
# mingw-w64 against the sysroot (built first when it is missing), warnings as
# errors: vesk.exe, vesk-serve.exe, vesk-phone.exe and the NSIS installer.
#   scripts/windows-build.sh [build-folder]      (default build-mingw)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-mingw}
JOBS=${JOBS:-2}

sysroot=$(scripts/windows-sysroot.sh ensure | tail -n 1)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DVESK_MINGW_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target vesk vesk-serve vesk-phone
if command -v makensis >/dev/null; then
  (cd "$BUILD" && cpack -G NSIS >/dev/null)
  echo "windows: installer $(ls "$BUILD"/vesk-*-win64.exe)"
else
  echo "windows: no installer: makensis is missing (scripts/install-deps.sh installs nsis)" >&2
  exit 1
fi
