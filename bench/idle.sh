#!/usr/bin/env bash
# The idle footprint of `vesk`: CPU over a window (60 s by default) and
# resident memory, with no window open, on a private Xvfb with trayer, first
# with a short text on the clipboard, then with a 1 MiB one.
#   bench/idle.sh <build dir>      (IDLE_SECONDS=… to change the window)
# Runs in a network namespace of its own (loopback only), so the server it
# starts reaches nothing outside, with the X11 sockets kept private too.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
vesk="$(realpath "$build")/vesk-desktop/vesk"
[ -x "$vesk" ] || { echo "idle: $vesk is missing; build it first" >&2; exit 1; }

if [ -z "${VESK_IDLE_INSIDE:-}" ]; then
  exec env VESK_IDLE_INSIDE=1 unshare --net --mount --propagation private -- "$0" "$@"
fi
ip link set lo up
# A private X11 socket folder: nothing else on the machine reaches this Xvfb.
mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
seconds=${IDLE_SECONDS:-60}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
trayer --edge top --align right --widthtype request >/dev/null 2>&1 &
pids+=($!)
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work"
# No key ring here: an ephemeral key, which changes nothing at idle.
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent"

printf 'un texte court' | xclip -selection clipboard -i
"$vesk" 2>/dev/null &
app=$!
pids+=($app)

clk=$(getconf CLK_TCK)
# CPU of every thread of the process, user and system, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$app/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$app/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$app/status"; }

measure() {  # label -> "label cpu_percent rss_kib hwm_kib"
  sleep 5  # start-up, or the first polls of a new text
  local t0 c0 t1 c1
  t0=$(date +%s%N); c0=$(cpu_ticks)
  sleep "$seconds"
  t1=$(date +%s%N); c1=$(cpu_ticks)
  echo "$1 $(( (c1 - c0) * 100000000000000 / clk / (t1 - t0) )) $(rss_kib) $(hwm_kib)"
}

short=$(measure short)
# xclip offers UTF8_STRING only; most programs (Qt, GTK, browsers) also offer
# text/plain;charset=utf-8, which Vesk reads without converting.
head -c 1048576 /dev/zero | tr '\0' 'x' | xclip -selection clipboard -i
large=$(measure large)
head -c 1048576 /dev/zero | tr '\0' 'y' | xclip -selection clipboard -i -t 'text/plain;charset=utf-8'
utf8=$(measure utf8)

/usr/bin/python3 - "$short" "$large" "$utf8" "$seconds" <<'PY'
import sys
rows = [line.split() for line in sys.argv[1:4]]
seconds = sys.argv[4]
targets = {"short": 0.1, "large": 1.0, "utf8": 1.0}
labels = {"short": "idle CPU, short text", "large": "idle CPU, 1 MiB (UTF8_STRING)",
          "utf8": "idle CPU, 1 MiB (charset=utf-8)"}
missed = 0
print(f"vesk idle under Xvfb + trayer, {seconds} s per figure")
print(f"{'figure':32} {'value':>10} {'target':>10} {'ratio':>7}")
for name, cpu, rss, hwm in rows:
    cpu = int(cpu) / 1000  # thousandths of a percent
    ratio = cpu / targets[name]
    missed += ratio > 1
    print(f"{labels[name]:32} {cpu:8.3f} % {targets[name]:8.1f} % {ratio:7.2f}  {'met' if ratio <= 1 else 'MISSED'}")
for name, cpu, rss, hwm in rows:
    mb = int(rss) / 1024
    ratio = mb / 40
    missed += ratio > 1
    print(f"{'RSS, ' + labels[name][10:]:32} {mb:7.1f} MB {40:7.0f} MB {ratio:7.2f}  "
          f"{'met' if ratio <= 1 else 'MISSED'} (peak {int(hwm) / 1024:.1f} MB)")
print(f"targets missed: {missed}")
PY
