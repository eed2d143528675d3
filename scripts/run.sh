#!/usr/bin/env bash
# Starts Vesk from a build tree: `scripts/run.sh <build dir> [vesk arguments]`.
# On the current display when there is one; otherwise on a private Xvfb with
# trayer as the notification area.
set -euo pipefail

build=${1:-build}
shift || true
vesk="$build/vesk-desktop/vesk"
if [ ! -x "$vesk" ]; then
  echo "run: $vesk is missing; build it first (make build)" >&2
  exit 1
fi

if [ -n "${DISPLAY:-}" ]; then
  echo "run: starting Vesk on display $DISPLAY; it lives in the notification area"
  exec "$vesk" "$@"
fi

for tool in Xvfb trayer; do
  command -v "$tool" >/dev/null || { echo "run: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

echo "run: no display found: starting Xvfb with trayer as the notification area"
fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$fifo_dir/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 50); do
  [ -s "$fifo_dir/display" ] && break
  sleep 0.1
done
if [ ! -s "$fifo_dir/display" ]; then
  echo "run: Xvfb did not start" >&2
  kill "$xvfb" 2>/dev/null || true
  exit 1
fi
export DISPLAY=":$(head -n1 "$fifo_dir/display")"
trayer --edge top --align right --widthtype request >/dev/null 2>&1 &
tray=$!
trap 'kill "$tray" "$xvfb" 2>/dev/null || true; rm -rf "$fifo_dir"' EXIT

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  # A headless machine has no unlocked key ring to keep Vesk's key in: no bus
  # rather than one started for us that waits on a key-ring prompt nobody can
  # answer. Vesk then keeps its key in a file of its data folder.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent"
  data=${XDG_DATA_HOME:-}
  [[ $data == /* ]] || data="$HOME/.local/share"
  echo "run: no session bus, so no key ring: Vesk keeps its key in $data/vesk/x25519.key"
fi
echo "run: Vesk runs on display $DISPLAY (look at it with: DISPLAY=$DISPLAY import -window root shot.png)"
echo "run: press Ctrl+C to stop"
"$vesk" "$@" &
app=$!
trap 'kill "$app" 2>/dev/null || true' INT TERM
status=0
wait "$app" || status=$?
# A signal interrupts the first wait; the second collects Vesk's status.
wait "$app" 2>/dev/null || status=$?
exit "$status"
