# sets: wayland plasma
# Plasma 6.3 at login: Vesk started 3 s before kactivitymanagerd, kded6 and
# plasmashell, its icon registered and read by the panel within 2 s of the
# panel's host, with Plasma's tray and with Qt's own (VESK_PLASMA_RUNS logins
# each, 3 by default), and the phone's name in Plasma's panel as it came.
# tests/plasma/plasma_login.py --runs 40 counts the race over many logins.
log="$BUILD13/stage-plasma.log"
[ -x "$BUILD13/vesk-desktop/vesk" ] || { echo "no $BUILD13/vesk-desktop/vesk: the build step comes first"; exit 1; }
rc=0
in_root -e VESK_BUILD="$BUILD13" -e VESK_PLASMA_RUNS="${VESK_PLASMA_RUNS:-3}" -- \
  python3 -m pytest -q -rsx -p no:cacheprovider tests/plasma >"$log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ] || grep -q "SKIPPED" "$log"; then
  tail -n 40 "$log"
  exit 1
fi
tail -n 1 "$log"
