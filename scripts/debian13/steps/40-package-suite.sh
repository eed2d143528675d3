# The package suite (tests/package) on a fresh Debian 13: a root with only what
# the suite runs. Its apt installs the package offline (the suite's own network
# namespace), so what the package depends on is downloaded into the root's apt
# cache first, as `apt install ./vesk_….deb` would, and installed by the suite.
shopt -s nullglob
debs=("$BUILD13"/vesk_*_debian13_*.deb)
[ ${#debs[@]} -gt 0 ] || skip "no build-debian13/vesk_*_debian13_*.deb (the package step did not make it)"
deb=${debs[-1]}
fresh=$("$ROOTS" ensure -n package-suite)
archives="$fresh/var/cache/apt/archives"
shared="${XDG_CACHE_HOME:-$HOME/.cache}/vesk/debian13-apt"
# The roots' shared download cache, by hard links (same file system) or copies.
cp -l "$shared"/*.deb "$archives"/ 2>/dev/null || cp "$shared"/*.deb "$archives"/ 2>/dev/null || true
trap 'cp -ln "$archives"/*.deb "$shared"/ 2>/dev/null || true; rm -f "$archives"/*.deb' EXIT
"$ROOTS" run -b "$BUILD13" "$fresh" -- apt-get install -qq -y --download-only --no-install-recommends "$deb" >/dev/null
"$ROOTS" run -b "$REPO" -C "$REPO" -e VESK_BUILD="$BUILD13" "$fresh" -- \
  /usr/bin/python3 -m pytest -q -rsx -p no:cacheprovider tests/package
