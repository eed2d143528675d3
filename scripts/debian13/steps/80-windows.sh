# sets: windows
# The Windows suites under Debian 13's Wine 10: the programs this system
# (Debian 12) builds, as for Wine 8, run inside the root.
cd "$REPO"
scripts/test-windows.sh --build-only >/dev/null
program=1
if ! scripts/windows-sysroot.sh path >/dev/null 2>&1; then
  echo "debian13: windows: program suite skipped: no Windows sysroot (neither the cache nor ../shared/windows-sysroot)"
  program=0
else
  scripts/test-windows-program.sh --build-only
fi
in_root -- scripts/test-windows.sh --prebuilt
[ "$program" -eq 0 ] || in_root -- scripts/test-windows-program.sh --prebuilt
