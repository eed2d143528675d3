# The whole tree with warnings as errors (GCC 14, Qt 6.8, Boost 1.83), and no
# CMake warning either.
log="$BUILD13/stage-build.log"
mkdir -p "$BUILD13"
if ! in_root -- make build BUILD=build-debian13 JOBS="$JOBS" CI=true DEPS=0 >"$log" 2>&1; then
  tail -n 60 "$log"
  exit 1
fi
if grep -q "CMake Warning" "$log"; then
  grep -A8 "CMake Warning" "$log"
  exit 1
fi
