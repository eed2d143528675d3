#!/usr/bin/env bash
# Fails when a C++ file differs from what .clang-format gives
# (`scripts/check-format.sh fix` rewrites them instead).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/debian-release.sh
FORMAT=clang-format-$CLANG_VERSION
command -v "$FORMAT" >/dev/null || { echo "check-format: $FORMAT missing (scripts/install-deps.sh)" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ "${1:-}" = fix ]; then
  "$FORMAT" -i "${files[@]}"
else
  "$FORMAT" --dry-run -Werror "${files[@]}"
  echo "check-format: ${#files[@]} files match .clang-format"
fi
