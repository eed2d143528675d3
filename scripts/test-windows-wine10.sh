#!/usr/bin/env bash
# The Windows suites under Debian 13's Wine 10, in a Debian 13 root
# (scripts/debian13-root.sh): the layer tests, then the whole program. The
# programs are the ones this system (Debian 12) builds, as for Wine 8: built
# here first, then run inside the root.
#
# The program suite needs the mingw sysroot (scripts/windows-sysroot.sh path);
# without it that suite says so in one line and passes, as under Wine 8.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/test-windows.sh --build-only >/dev/null
program=1
if ! scripts/windows-sysroot.sh path >/dev/null 2>&1; then
  echo "test-windows-wine10: program suite skipped: no Windows sysroot (neither the cache nor ../shared/windows-sysroot)"
  program=0
else
  scripts/test-windows-program.sh --build-only
fi

root=$(scripts/debian13-root.sh ensure windows)
in_root() { scripts/debian13-root.sh run -b "$ROOT" -C "$ROOT" "$root" -- "$@"; }
in_root scripts/test-windows.sh --prebuilt
[ "$program" -eq 1 ] && in_root scripts/test-windows-program.sh --prebuilt
exit 0
