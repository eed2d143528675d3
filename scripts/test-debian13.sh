#!/usr/bin/env bash
# The Debian 13 stage of `make test`, run from Debian 12: the tree built, tested
# and packaged in a Debian 13 root (scripts/debian13-root.sh), then the package
# installed on a fresh Debian 13 root, and every further step of
# scripts/debian13/steps/.
#   scripts/test-debian13.sh            every step
#   scripts/test-debian13.sh NAME...    only the named steps (by file name
#                                       without its number: build, ctest, ...)
#
# A step is one file, scripts/debian13/steps/NN-NAME.sh, run in the order of
# NN by bash on this machine (not inside the root) with scripts/debian13/lib.sh
# already sourced, which gives it:
#   in_root [-b DIR]... [-e VAR=VALUE]... -- CMD...  CMD in the stage's root, in
#       the clone ($REPO, bound at its own path), with ccache, CI and JOBS set
#   $ROOT     the stage's root: the base set plus every set that a step names
#             on a line `# sets: NAME...` of its file (scripts/debian13/NAME.list)
#   $REPO     the clone;  $BUILD13  its build folder for Debian 13 (build-debian13)
#   $ROOTS    scripts/debian13-root.sh, to make another root (`ensure -n SET`)
#   skip "why"  ends the step as skipped, saying why in one line
# Its exit status: 0 passed, 77 skipped (after `skip`), anything else failed.
# Later steps still run after a failure; the stage fails when one step failed.
# The stage's build folder is build-debian13/ of the clone; ccache and the
# roots are in ${XDG_CACHE_HOME:-~/.cache}/vesk.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO="$(cd "$HERE/.." && pwd)"
STEPS="$HERE/debian13/steps"

release=$(. /etc/os-release && echo "${VERSION_ID:-}")
if [ "$release" != 12 ]; then
  echo "debian13: skipped: this stage runs from Debian 12 (this is ${release:-an unknown release}); here \`make test\` itself is the Debian $release run"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "debian13: skipped: needs root (mmdebstrap, mounts)"; exit 0; }

mapfile -t files < <(ls "$STEPS"/[0-9]*.sh | sort)
if [ $# -gt 0 ]; then
  chosen=()
  for want in "$@"; do
    found=""
    for f in "${files[@]}"; do
      name=$(basename "$f" .sh); name=${name#*-}
      [ "$name" = "$want" ] && found=$f
    done
    [ -n "$found" ] || { echo "debian13: no step named $want in $STEPS" >&2; exit 2; }
    chosen+=("$found")
  done
  files=("${chosen[@]}")
fi

# The stage's root holds what every chosen step names.
sets=$(sed -n 's/^# sets: *//p' "${files[@]}" | tr -s ' ' '\n' | sed '/^$/d' | sort -u | paste -sd' ' -)
start=$(date +%s)
# shellcheck disable=SC2086
ROOT=$("$HERE/debian13-root.sh" ensure $sets) || { echo "debian13: FAILED: the root could not be made"; exit 1; }
echo "debian13: root ${ROOT} (base${sets:+ + $sets}) ready in $(($(date +%s) - start)) s"
export ROOT REPO

failed=()
summary=()
for f in "${files[@]}"; do
  name=$(basename "$f" .sh); name=${name#*-}
  t0=$(date +%s)
  echo "debian13: $name ..."
  STEP_FILE=$f bash -c '. "$1"; . "$2"' bash "$HERE/debian13/lib.sh" "$f"
  rc=$?
  took=$(($(date +%s) - t0))
  case $rc in
    0) summary+=("$name passed (${took} s)") ;;
    77) summary+=("$name skipped") ;;
    *) summary+=("$name FAILED (status $rc, ${took} s)"); failed+=("$name") ;;
  esac
done
echo "debian13: $(IFS=';'; echo "${summary[*]}" | sed 's/;/; /g'); $(($(date +%s) - start)) s in all"
[ ${#failed[@]} -eq 0 ]
