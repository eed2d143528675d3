# build-debian13/vesk_VERSION_debian13_ARCH.deb, lintian included in the suite.
in_root -- make package BUILD=build-debian13 JOBS="$JOBS" CI=true DEPS=0 >"$BUILD13/stage-package.log" 2>&1 \
  || { tail -n 40 "$BUILD13/stage-package.log"; exit 1; }
grep "package: .* generated" "$BUILD13/stage-package.log"
