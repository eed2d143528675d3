#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with the release's clang (14 on Debian 12, 19 on
# Debian 13) into build-fuzz and runs
# each of them.
#   scripts/fuzz.sh replay         every input of fuzz/corpus/<name>/ once (part of `make test`)
#   scripts/fuzz.sh short          about 15 s per target (part of `make test`)
#   scripts/fuzz.sh long           FUZZ_SECONDS per target (default 300; `make fuzz`)
#   scripts/fuzz.sh short NAME...  only the named targets
# Seeds come from fuzz/corpus/<name>/ and are never written to; what a run
# discovers is kept in build-fuzz/corpus/<name>/, crashes go to fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/debian-release.sh

mode=${1:-short}
shift || true
case "$mode" in
  replay) seconds=0 ;;
  short) seconds=${FUZZ_SHORT_SECONDS:-15} ;;
  long) seconds=${FUZZ_SECONDS:-300} ;;
  *) echo "usage: $0 replay|short|long [target...]" >&2; exit 2 ;;
esac

BUILD=${FUZZ_BUILD:-build-fuzz}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S fuzz -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-$CLANG_VERSION -DCMAKE_CXX_COMPILER=clang++-$CLANG_VERSION >/dev/null
fi
cmake --build "$BUILD" -j"${JOBS:-2}" >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < "$BUILD/targets.txt"
fi

mkdir -p fuzz/artifacts
failed=0
passed=0
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  if [ "$mode" = replay ]; then
    # Each file of the kept corpus run once, as a regression test.
    mapfile -t inputs < <(find "fuzz/corpus/$t" -type f 2>/dev/null | sort)
    log="$BUILD/replay-$t.log"
    if [ ${#inputs[@]} -eq 0 ]; then
      echo "fuzz replay $t: no corpus in fuzz/corpus/$t"
      failed=$((failed + 1))
    elif "$BUILD/fuzz_$t" -timeout=10 -rss_limit_mb=2048 "${inputs[@]}" >"$log" 2>&1; then
      echo "fuzz replay $t: ok, ${#inputs[@]} inputs"
      passed=$((passed + 1))
    else
      echo "fuzz replay $t: FAILED (log: $log)"
      tail -n 40 "$log"
      failed=$((failed + 1))
    fi
    continue
  fi
  work="$BUILD/corpus/$t"
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  log="$BUILD/fuzz-$t.log"
  if "$BUILD/fuzz_$t" "$work" "${seeds[@]}" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="fuzz/artifacts/$t-" \
      >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz $t: ok, $runs runs in ${seconds}s"
    passed=$((passed + 1))
  else
    echo "fuzz $t: FAILED (log: $log)"
    tail -n 40 "$log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
