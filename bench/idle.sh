#!/usr/bin/env bash
# The idle footprint of `vesk` against the floor of its design (a bare Qt
# program with the same 200 ms timer, bench/qt_tick.cpp) and beside a peer
# daemon, and the time a desktop copy takes to reach a phone.
#   bench/idle.sh <build dir>
#     IDLE_SECONDS=…    window per figure (60 by default)
#     LATENCY_ROUNDS=…  copies per size for the latency (20 short, 10 of 1 MiB)
#     IDLE_JSON=FILE    also write the figures there, for bench/report.py
# Both programs run on one private Xvfb with trayer and share its clipboard;
# CPU and memory are read for both over the same window, first with a short
# text on the clipboard, then with 1 MiB offered as UTF8_STRING, then as
# text/plain;charset=utf-8. The peer is Debian's kdeconnect daemon, a yardstick
# only: it broadcasts on the network, so everything here runs in a network
# namespace of its own (loopback only) with the X11 sockets kept private too.
# Then a phone paired with vesk (bench/copy_latency.py) times copies made with
# xclip until it holds the plaintext.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
vesk="$(realpath "$build")/vesk-desktop/vesk"
tick="$(realpath "$build")/bench/vesk-bench-qt-tick"
[ -x "$vesk" ] || { echo "idle: $vesk is missing; build it first" >&2; exit 1; }
[ -x "$tick" ] || { echo "idle: $tick is missing; build it first" >&2; exit 1; }

if [ -z "${VESK_IDLE_INSIDE:-}" ]; then
  exec env VESK_IDLE_INSIDE=1 unshare --net --mount --propagation private -- "$0" "$@"
fi
ip link set lo up
# A private X11 socket folder: nothing else on the machine reaches this Xvfb.
mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
seconds=${IDLE_SECONDS:-60}
short_rounds=${LATENCY_ROUNDS:-20}
large_rounds=$(( (short_rounds + 1) / 2 ))
work=$(mktemp -d)
pids=()
peer_session=""
cleanup() {
  # Last started, first ended. The peer's bus session is left to end by
  # itself once the peer has gone: it then ends its own bus daemon.
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do kill "${pids[i]}" 2>/dev/null || true; done
  [ -z "$peer_session" ] || wait "$peer_session" 2>/dev/null || true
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
printf 'un texte court' | xclip -selection clipboard -i

# The peer daemon, with a home and a session bus of its own.
peer_bin=$(dpkg -L kdeconnect 2>/dev/null | grep 'kdeconnectd$' | head -n1 || true)
peer=""
if [ -n "$peer_bin" ] && [ -x "$peer_bin" ]; then
  mkdir -p "$work/peer"
  HOME="$work/peer" XDG_CONFIG_HOME="$work/peer/config" XDG_DATA_HOME="$work/peer/data" \
    XDG_CACHE_HOME="$work/peer/cache" XDG_RUNTIME_DIR="$work/peer" \
    dbus-run-session -- sh -c 'echo $$ >"$1"; exec "$2" >/dev/null 2>&1' sh "$work/peer.pid" \
    "$peer_bin" >/dev/null 2>&1 </dev/null &
  peer_session=$!
  for _ in $(seq 50); do [ -s "$work/peer.pid" ] && break; sleep 0.1; done
  peer=$(cat "$work/peer.pid")
  pids+=("$peer")
else
  echo "idle: kdeconnect is not installed (scripts/install-deps.sh --bench); no peer figures" >&2
fi

export HOME="$work" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work"
# No key ring here: an ephemeral key, which changes nothing at idle. The phone
# of the latency figures is trusted through devices.json.
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent"
/usr/bin/python3 bench/copy_latency.py prepare "$XDG_DATA_HOME" "$work/phone.key"
"$vesk" 2>/dev/null &
app=$!
pids+=($app)
# The floor: the toolkit on the same display and the same 200 ms tick, no more.
QT_QPA_PLATFORM=xcb "$tick" 2>/dev/null &
floor=$!
pids+=($floor)

# CPU time of every live thread of a process, in nanoseconds (schedstat; the
# clock ticks of /proc/PID/stat are too coarse for a process that idles well).
cpu_ns() {
  if [ -n "$1" ]; then cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print s}'
  else echo 0; fi
}
status_kib() { if [ -n "$1" ]; then awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; else echo 0; fi; }

# "thread-name nanoseconds" per live thread of vesk.
threads_ns() {
  for t in /proc/"$app"/task/*; do
    printf '%s %s\n' "$(tr ' ' '_' <"$t/comm")" "$(cut -d' ' -f1 "$t/schedstat")"
  done 2>/dev/null
}

measure() {  # label -> "label vesk_cpu vesk_rss vesk_hwm peer_cpu peer_rss floor_cpu floor_rss"
  sleep "$1"  # start-up, or the first reads of a new text
  local t0 c0 p0 f0 t1 c1 p1 f1
  threads_ns >"$work/threads0.$2"
  t0=$(date +%s%N); c0=$(cpu_ns "$app"); p0=$(cpu_ns "$peer"); f0=$(cpu_ns "$floor")
  sleep "$seconds"
  t1=$(date +%s%N); c1=$(cpu_ns "$app"); p1=$(cpu_ns "$peer"); f1=$(cpu_ns "$floor")
  threads_ns >"$work/threads1.$2"
  # thousandths of a percent
  echo "$2 $(( (c1 - c0) * 100000 / (t1 - t0) )) $(status_kib "$app" VmRSS)" \
    "$(status_kib "$app" VmHWM) $(( (p1 - p0) * 100000 / (t1 - t0) ))" \
    "$(status_kib "$peer" VmRSS) $(( (f1 - f0) * 100000 / (t1 - t0) ))" \
    "$(status_kib "$floor" VmRSS)"
}

# The peer makes its key pair on first start: let it settle.
short=$(measure 15 short)
# xclip offers UTF8_STRING only; most programs (Qt, GTK, browsers) also offer
# text/plain;charset=utf-8, which Vesk reads without converting.
head -c 1048576 /dev/zero | tr '\0' 'x' | xclip -selection clipboard -i
large=$(measure 5 large)
# A yardstick for the 1 MiB latency: the same transfer between two xclips,
# read back while xclip owns the 1 MiB (X11 hands it over in INCR chunks).
xclip_ms=()
for _ in 1 2 3 4 5; do
  s0=$(date +%s%N); xclip -selection clipboard -o >/dev/null; s1=$(date +%s%N)
  xclip_ms+=($(( (s1 - s0) / 1000 )))
done
head -c 1048576 /dev/zero | tr '\0' 'y' | xclip -selection clipboard -i -t 'text/plain;charset=utf-8'
utf8=$(measure 5 utf8)

latency=$(/usr/bin/python3 bench/copy_latency.py run "$work/phone.key" 47823 "$short_rounds" \
  "$large_rounds")

/usr/bin/python3 - "$short" "$large" "$utf8" "$seconds" "$latency" "${peer:+yes}" \
  "${IDLE_JSON:-}" "${xclip_ms[*]}" "$work" <<'PY'
import collections, json, statistics, sys
from pathlib import Path
rows = [line.split() for line in sys.argv[1:4]]
seconds, latency, have_peer, json_out = sys.argv[4], json.loads(sys.argv[5]), sys.argv[6], sys.argv[7]
xclip_ms = [int(x) / 1000 for x in sys.argv[8].split()]
labels = {"short": "a short text", "large": "1 MiB (UTF8_STRING)",
          "utf8": "1 MiB (text/plain;charset=utf-8)"}
missed = 0
figures = {}
# vesk against the floor of its design, measured in the same window: the
# toolkit on the same display with the same 200 ms tick and nothing else.
FLOOR_TARGET = 1.5
print(f"vesk beside a bare Qt program with a 200 ms timer (the floor) and the peer daemon "
      f"(kdeconnectd), on one Xvfb + trayer, {seconds} s per figure")
print(f"{'clipboard holds':34} {'vesk CPU':>9} {'floor':>9} {'ratio':>7}  target"
      f"{'':28} {'peer CPU':>9} {'ratio':>7}")
for name, cpu, rss, hwm, pcpu, prss, fcpu, frss in rows:
    cpu, pcpu, fcpu = int(cpu) / 1000, int(pcpu) / 1000, int(fcpu) / 1000  # thousandths of a %
    figures[name] = {"cpu": cpu, "peer_cpu": pcpu if have_peer else None, "floor_cpu": fcpu,
                     "floor_rss_mb": int(frss) / 1024,
                     "rss_mb": int(rss) / 1024, "hwm_mb": int(hwm) / 1024,
                     "peer_rss_mb": int(prss) / 1024 if have_peer else None}
    ratio = cpu / max(fcpu, 0.001)
    ok = ratio <= FLOOR_TARGET
    missed += not ok
    line = (f"{labels[name]:34} {cpu:7.3f} % {fcpu:7.3f} % {ratio:7.2f}  <= {FLOOR_TARGET} x the "
            f"floor: {'met' if ok else 'MISSED'}")
    if have_peer:
        line += f"{'':4} {pcpu:7.3f} % {cpu / max(pcpu, 0.001):7.2f}"
    print(line)
print(f"{'clipboard holds':34} {'vesk RSS':>9} {'peer RSS':>9} {'peak':>7}  target")
for name, cpu, rss, hwm, pcpu, prss, fcpu, frss in rows:
    f = figures[name]
    line = f"{labels[name]:34} {f['rss_mb']:6.1f} MB"
    peer_rss = f["peer_rss_mb"]
    line += f" {peer_rss:6.1f} MB" if peer_rss is not None else f" {'-':>9}"
    line += f" {f['hwm_mb']:4.1f} MB"
    if name == "short":
        print(line)
        continue
    ok = f["rss_mb"] <= 40 and peer_rss is not None and f["rss_mb"] < peer_rss
    missed += not ok
    print(f"{line}  <= 40 MB and below the peer: {'met' if ok else 'MISSED'}")
print("desktop copy (xclip owns it) -> phone holds the plaintext, CLOCK_MONOTONIC")
for key, label, target in (("short_ms", "short text", 20), ("large_ms", "1 MiB", 60)):
    samples = latency[key]
    median = latency[key + "_median"]
    ok = median <= target
    missed += not ok
    figures["latency_" + key] = samples
    print(f"{'median, ' + label:34} {median:7.1f} ms{'':12}  <= {target} ms: "
          f"{'met' if ok else 'MISSED'} (min {min(samples):.1f}, max {max(samples):.1f}, "
          f"{len(samples)} copies)")
figures["xclip_1mib_ms"] = xclip_ms
# Where vesk's idle time goes, by thread (threads of one name summed).
def per_thread(path):
    out = collections.Counter()
    for line in Path(path).read_text().split("\n"):
        if line:
            name, ns = line.rsplit(" ", 1)
            out[name] += int(ns)
    return out
work = sys.argv[9]
print("vesk's idle CPU by thread (% of one core over the window)")
for name in ("short", "large", "utf8"):
    before, after = per_thread(f"{work}/threads0.{name}"), per_thread(f"{work}/threads1.{name}")
    spent = {t: (after[t] - before.get(t, 0)) / (int(seconds) * 1e9) * 100 for t in after}
    top = sorted(spent.items(), key=lambda kv: -kv[1])
    figures[name]["threads"] = dict(top)
    print(f"  {labels[name]:32} " + ", ".join(f"{t} {v:.3f} %" for t, v in top[:4]))
print(f"{'yardstick: xclip -o reads the 1 MiB':34} {statistics.median(xclip_ms):7.1f} ms{'':12}  "
      f"(median of {len(xclip_ms)}; another reader of the same owner, no Vesk in it)")
print(f"targets missed: {missed}")
if json_out:
    figures["seconds"] = int(seconds)
    with open(json_out, "w") as f:
        json.dump(figures, f)
PY
