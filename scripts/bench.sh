#!/usr/bin/env bash
# Runs the benchmarks of bench/ and prints each figure beside a limit measured
# in the same run (the machine's raw ChaCha20-Poly1305 speed from
# `openssl speed`), as a ratio. Figures are medians of several repetitions, in
# CPU time, like openssl's.
#
# To add a figure: add its benchmark to a program in bench/ and a row to FIGURES
# below (benchmark name, label, limit or "-", target ratio or "-").
#
# Then the server's and the idle program's figures, the headless host's
# (bench/system_bench.py), and bench/report.py writes docs/performance.md and
# docs/performance.png from all of them, with the soak samples of docs/soak.csv.
# Every row runs even when one before it failed or missed its set-up; the
# script then ends with status 1, naming them.
#
# The handshakes and the 1 MiB latency are also set against the previous tree,
# alternating builds (bench/ab_bench.py): BENCH_BASE_BUILD names a build of it,
# or BENCH_BASE (a commit, 491a736 by default) is exported with `git archive`
# and built in $BUILD/bench-base.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
REPS=${BENCH_REPETITIONS:-5}
failed=()
row() {  # name command... : runs one row, its output kept in $out/name.txt
  local name=$1
  shift
  "$@" | tee "$out/$name.txt" || failed+=("$name")
}

cmake --build "$BUILD" -j"${JOBS:-2}" --target vesk-bench-core vesk-serve vesk-phone >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

raw_aead() {  # bytes per second of the raw AEAD on 1 MiB buffers
  openssl speed -evp chacha20-poly1305 -bytes 1048576 -seconds 3 -mr 2>/dev/null |
    awk -F: '/^\+F:/ {print $4}'
}
raw_aead >"$out/raw1"
"$BUILD/bench/vesk-bench-core" --benchmark_repetitions="$REPS" \
  --benchmark_report_aggregates_only=true --benchmark_format=json \
  --benchmark_out="$out/core.json" --benchmark_out_format=json >/dev/null
raw_aead >"$out/raw2"

/usr/bin/python3 - "$out" <<'PY' | tee "$out/core.txt"
import json, sys
from pathlib import Path

out = Path(sys.argv[1])
raw = [float((out / f).read_text()) for f in ("raw1", "raw2")]
limits = {"raw AEAD": sum(raw) / len(raw)}

medians = {}
for f in out.glob("*.json"):
    for b in json.loads(f.read_text())["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b

def rate(name):
    return medians[name]["bytes_per_second"]

def seconds(name):
    b = medians[name]
    return b["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]

# Seal and open each run the AEAD once over the payload, so one 1 MiB frame
# out and back moves 2 MiB through it.
MIB = 1 << 20
derived = {
    "seal+open/1MiB": 2 * MIB / (seconds("BM_Seal/1048576") + seconds("BM_Open/1048576")),
}

# (figure, label, limit or None, target ratio or None)
FIGURES = [
    ("BM_Seal/64", "seal 64 B", "raw AEAD", None),
    ("BM_Open/64", "open 64 B", "raw AEAD", None),
    ("BM_Seal/1048576", "seal 1 MiB", "raw AEAD", 0.85),
    ("BM_Open/1048576", "open 1 MiB", "raw AEAD", 0.85),
    ("seal+open/1MiB", "seal+open 1 MiB", "raw AEAD", 0.85),
    ("BM_SealOpen/1048576", "seal then open, one loop", "raw AEAD", None),
    ("BM_FromEnvelope", "envelope read, 1 MiB clip", None, None),
    ("BM_ToEnvelopeJson", "envelope write, 1 MiB clip", None, None),
]
ABSOLUTE = {"BM_FromEnvelope": 0.5e9, "BM_ToEnvelopeJson": 1e9}  # bytes/s targets

print(f"raw AEAD (openssl speed, 1 MiB): {limits['raw AEAD'] / 1e9:.2f} GB/s "
      f"(before {raw[0] / 1e9:.2f}, after {raw[1] / 1e9:.2f})")
print(f"{'figure':30} {'speed':>11} {'ratio':>7}  target")
missed = 0
for name, label, limit, target in FIGURES:
    value = derived.get(name) or rate(name)
    line = f"{label:30} {value / 1e9:8.3f} GB/s"
    if limit:
        ratio = value / limits[limit]
        line += f" {ratio:7.2f}"
        if target:
            ok = ratio >= target
            missed += not ok
            line += f"  >= {target} x {limit}: {'met' if ok else 'MISSED'}"
    elif name in ABSOLUTE:
        ok = value >= ABSOLUTE[name]
        missed += not ok
        line += f" {'':7}  >= {ABSOLUTE[name] / 1e9:g} GB/s: {'met' if ok else 'MISSED'}"
    print(line)
print(f"{'derive_keys':30} {seconds('BM_DeriveKeys') * 1e6:8.1f} us per call")
print("note: 'seal then open, one loop' keeps a sealed and an opened 1 MiB buffer alive at once;\n"
      "      glibc hands the freed 2 MiB back to the kernel each loop (trim threshold), so it\n"
      "      mostly measures page faults. GLIBC_TUNABLES=glibc.malloc.trim_threshold=67108864\n"
      "      brings it to the seal+open figure.")
print(f"targets missed: {missed}")
PY

# Server figures: the host and the phones are separate processes over loopback.
cmake --build "$BUILD" -j"${JOBS:-2}" --target vesk-bench-server-host vesk-phone >/dev/null
row server /usr/bin/python3 bench/server_bench.py "$BUILD"

# The same host against the previous tree's, alternating builds.
base=${BENCH_BASE_BUILD:-}
if [ -z "$base" ]; then
  rev=${BENCH_BASE:-491a736}
  base="$BUILD/bench-base"
  if [ ! -x "$base/build/bench/vesk-bench-server-host" ] || [ "$(cat "$base/rev" 2>/dev/null)" != "$rev" ]; then
    echo "bench: building the previous tree ($rev) in $base"
    rm -rf "$base" && mkdir -p "$base/src"
    git archive "$rev" | tar -x -C "$base/src"
    cmake -S "$base/src" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$base/build" -j"${JOBS:-2}" --target vesk-bench-server-host vesk-phone >/dev/null
    echo "$rev" >"$base/rev"
  fi
  base="$base/build"
fi
row ab /usr/bin/python3 bench/ab_bench.py "$BUILD" "$base" "${BENCH_AB_PAIRS:-3}"

# The host's memory under hostile peers, against its idle memory.
row hostile /usr/bin/python3 bench/hostile_bench.py "$BUILD"

# A paired phone's service while another host replays its Hello.
row replay_storm /usr/bin/python3 bench/replay_storm_bench.py "$BUILD"

# The desktop program at idle against a bare Qt program with its 200 ms tick
# and beside the peer daemon, and copy-to-phone latency.
cmake --build "$BUILD" -j"${JOBS:-2}" --target vesk vesk-bench-qt-tick >/dev/null
row idle env IDLE_JSON="$out/idle.json" bench/idle.sh "$BUILD"

# The same program in a headless sway session: Wayland copy-to-phone latency
# beside another data-control reader, idle cost beside waybar.
row wayland /usr/bin/python3 bench/wayland_bench.py "$BUILD"

echo "bench: whole-system figures (a few minutes)"
/usr/bin/python3 bench/system_bench.py "$BUILD" "$out/system.json" || failed+=(system)
/usr/bin/python3 bench/report.py "$out" docs/soak.csv docs/performance.md docs/performance.png
echo "bench: wrote docs/performance.md and docs/performance.png"
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: rows that failed or missed a target: ${failed[*]}" >&2
  exit 1
fi
