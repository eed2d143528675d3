#!/usr/bin/env bash
# Fails when a C++ file differs from what .clang-format gives
# (`scripts/check-format.sh fix` rewrites them instead).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/debian-release.sh
FORMAT=clang-format-$CLANG_VERSION
# The tree is laid out by clang-format 14 (Debian 12). Debian 13's clang-format
# 19 lays out a few constructs otherwise (`struct stat st{}`, a lambda argument
# of invokeMethod, one-line blocks), so there the check says so and stops.
if [ "$CLANG_VERSION" != 14 ] && [ "${1:-}" != fix ]; then
  echo "check-format: skipped: the tree's layout is clang-format 14's (Debian 12); $FORMAT differs on a few constructs"
  exit 0
fi
command -v "$FORMAT" >/dev/null || { echo "check-format: $FORMAT missing (scripts/install-deps.sh)" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
[ ${#files[@]} -gt 0 ] || { echo "check-format: git ls-files gave no C++ file" >&2; exit 1; }
if [ "${1:-}" = fix ]; then
  "$FORMAT" -i "${files[@]}"
else
  "$FORMAT" --dry-run -Werror "${files[@]}"
  echo "check-format: ${#files[@]} files match .clang-format"
fi
