# sets: wayland
# The Wayland suite's main story on sway 1.10: Vesk paired by the QR code on
# the screen, copies reaching the phone whatever has the focus, the phone's
# text pasted with its mark and not sent back, the tray in waybar started
# after Vesk, read and clicked over D-Bus, and the phone's name in its menu.
log="$BUILD13/stage-wayland.log"
[ -x "$BUILD13/vesk-desktop/vesk" ] || { echo "no $BUILD13/vesk-desktop/vesk: the build step comes first"; exit 1; }
rc=0
in_root -e VESK_BUILD="$BUILD13" -- python3 -m pytest -q -rsx -p no:cacheprovider \
  "tests/wayland/test_wayland_clipboard.py::test_copies_reach_the_phone_whatever_has_focus" \
  "tests/wayland/test_wayland_clipboard.py::test_phone_text_pastes_with_its_mark_and_is_not_sent_back" \
  tests/wayland/test_wayland_tray.py >"$log" 2>&1 || rc=$?
# A skip here means the set lacks a tool: a fault of the list, not a pass.
if [ "$rc" -ne 0 ] || grep -q "SKIPPED" "$log"; then
  tail -n 40 "$log"
  exit 1
fi
tail -n 1 "$log"
