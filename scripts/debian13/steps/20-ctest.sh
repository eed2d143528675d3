# Every C++ suite.
in_root -- make test-unit BUILD=build-debian13 JOBS="$JOBS" DEPS=0 >"$BUILD13/stage-ctest.log" 2>&1 \
  || { grep -E "tests passed|FAILED|Failed|\*\*\*" "$BUILD13/stage-ctest.log" | tail -n 40; exit 1; }
grep "tests passed" "$BUILD13/stage-ctest.log"
