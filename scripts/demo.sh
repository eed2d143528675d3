#!/usr/bin/env bash
# Shows Vesk at work on a headless machine: the real program on a private
# desktop (Xvfb, a notification area, a key ring) inside a network namespace of
# its own, with the test phone as the phones. Runs the stories of the first
# start, pairing by QR code and the clipboard both ways, says what happens, and
# keeps the screenshots in build/demo/.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/.."
out="$PWD/build/demo"
rm -rf "$out"
mkdir -p "$out"
echo "Vesk demo: vesk from $build, phones simulated, nothing leaves this machine."
VESK_BUILD="$build" VESK_DEMO_DIR="$out" /usr/bin/python3 -m pytest -q -s -p no:cacheprovider \
  tests/e2e/test_e2e_stories.py \
  -k "test_first_start or test_pairing_by_qr_code or test_desktop_copy or test_phone_text"
echo
echo "Screenshots of what the user saw: $out/"
