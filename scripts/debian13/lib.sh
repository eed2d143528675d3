# Sourced by scripts/test-debian13.sh before each step of steps/ (see there).
set -euo pipefail
LIB_HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOTS="$LIB_HERE/../debian13-root.sh"
REPO=${REPO:-$(cd "$LIB_HERE/../.." && pwd)}
BUILD13="$REPO/build-debian13"
JOBS=${JOBS:-2}
CCACHE13="${XDG_CACHE_HOME:-$HOME/.cache}/vesk/debian13-ccache"
mkdir -p "$CCACHE13"

# CMD in $ROOT, in the clone; extra -b/-e options go to `debian13-root.sh run`.
in_root() {
  local opts=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  [ "${1:-}" = -- ] && shift
  "$ROOTS" run -b "$REPO" -b "$CCACHE13" -C "$REPO" \
    -e CCACHE_DIR="$CCACHE13" -e CCACHE_BASEDIR="$REPO" -e JOBS="$JOBS" -e CI="${CI:-true}" \
    "${opts[@]}" "$ROOT" -- "$@"
}

# Ends the step as skipped, with its reason on one line.
skip() {
  echo "debian13: $(basename "${STEP_FILE:-step}" .sh): skipped: $*"
  exit 77
}
