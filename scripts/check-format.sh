#!/usr/bin/env bash
# Fails when a C++ file differs from what .clang-format gives
# (`scripts/check-format.sh fix` rewrites them instead).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format-14 >/dev/null || { echo "check-format: clang-format-14 missing (scripts/install-deps.sh)" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ "${1:-}" = fix ]; then
  clang-format-14 -i "${files[@]}"
else
  clang-format-14 --dry-run -Werror "${files[@]}"
  echo "check-format: ${#files[@]} files match .clang-format"
fi
