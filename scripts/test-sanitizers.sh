#!/usr/bin/env bash
# Sanitizer builds of the C++ suites, each kind in its own build folder:
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer over the core, server
#         and desktop-logic suites, and the WebSocket session fuzz corpus run
#         through the server (build-asan)
#   tsan  ThreadSanitizer over the server and desktop-logic suites (build-tsan)
# Arguments: the kinds to run; none means every kind. Only the test programs
# are built (the Qt parts stay out: too slow under the sanitizers for what
# they would add), and each is run whole, so a report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

KINDS=(asan tsan)
[ $# -gt 0 ] && KINDS=("$@")
WERROR=$([ -n "${CI:-}" ] && echo ON || echo OFF)
HERE=$(pwd)

# Suppressions, each with the third-party frame that needs it.
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1 strict_string_checks=1 detect_stack_use_after_return=1 check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$HERE/scripts/sanitizers/lsan.supp print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$HERE/scripts/sanitizers/tsan.supp"

# Each suite: the program (relative to the build folder) and its arguments.
declare -A TESTS=(
  [core]="vesk-core/vesk-core-tests --gtest_brief=1"
  [server]="vesk-server/vesk-server-tests --gtest_brief=1"
  [logic]="vesk-desktop/vesk-desktop-logic-tests --gtest_brief=1"
  [ws]="tools/vesk-ws-session-replay $HERE/fuzz/corpus/ws_session"
)

failed=0
for kind in "${KINDS[@]}"; do
  case "$kind" in
    asan) dir=${ASAN_BUILD:-build-asan}; sanitize=address,undefined; suites=(core server logic ws) ;;
    tsan) dir=${TSAN_BUILD:-build-tsan}; sanitize=thread; suites=(server logic) ;;
    *) echo "test-sanitizers: unknown kind '$kind' (known: asan, tsan)" >&2; exit 2 ;;
  esac
  echo "test-sanitizers: $kind in $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE="$sanitize" \
        -DVESK_BENCH=OFF -DVESK_WERROR="$WERROR" >/dev/null
  targets=()
  for s in "${suites[@]}"; do
    read -r program _ <<<"${TESTS[$s]}"
    targets+=("$(basename "$program")")
  done
  cmake --build "$dir" -j"${JOBS:-2}" --target "${targets[@]}"
  for s in "${suites[@]}"; do
    start=$(date +%s)
    log="$dir/$kind-$s.log"
    read -r -a command <<<"${TESTS[$s]}"
    if (cd "$dir" && "./${command[0]}" "${command[@]:1}" >"$HERE/$log" 2>&1); then
      echo "test-sanitizers: $kind $s passed ($(( $(date +%s) - start )) s)"
    else
      echo "test-sanitizers: $kind $s FAILED (log: $log)"
      grep -E -A40 'Sanitizer|runtime error|FAILED' "$log" | head -n 120 || tail -n 60 "$log"
      failed=1
    fi
  done
done
exit "$failed"
