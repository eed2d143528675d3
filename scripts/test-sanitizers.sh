#!/usr/bin/env bash
# Sanitizer builds of the core and server suites, each in its own build folder,
# run with ctest. Arguments: the kinds to run (tsan); none means every kind.
set -euo pipefail
cd "$(dirname "$0")/.."

KINDS=(tsan)
[ $# -gt 0 ] && KINDS=("$@")
WERROR=$([ -n "${CI:-}" ] && echo ON || echo OFF)

for kind in "${KINDS[@]}"; do
  case "$kind" in
    tsan) dir=build-tsan; sanitize=thread ;;
    *) echo "test-sanitizers: unknown kind '$kind' (known: tsan)" >&2; exit 2 ;;
  esac
  echo "test-sanitizers: $kind in $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE="$sanitize" \
        -DVESK_DESKTOP=OFF -DVESK_BENCH=OFF -DVESK_WERROR="$WERROR" >/dev/null
  cmake --build "$dir" -j"${JOBS:-2}"
  # halt_on_error makes a report fail the test instead of scrolling by.
  (cd "$dir" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
     ctest --output-on-failure -j"${JOBS:-2}" --timeout 900)
done
