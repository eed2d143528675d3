#!/usr/bin/env bash
# Churn soak of the headless host: phones pair, clip, disconnect and are
# forgotten in a loop for SOAK_SECONDS (default 600) while the host's RSS and
# open descriptors are sampled; the samples go to BUILD/soak/soak.csv and the
# summary to BUILD/soak/soak.json. Not part of `make test`.
#   scripts/soak.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
cmake --build "$BUILD" -j"${JOBS:-2}" --target vesk-serve >/dev/null
exec /usr/bin/python3 tests/reliability/soak.py "$BUILD" "$BUILD/soak" "${SOAK_SECONDS:-600}"
