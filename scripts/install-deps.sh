#!/usr/bin/env bash
# Installs every Debian package that building and testing Vesk needs.
# Idempotent: when everything is present it only runs dpkg-query and exits.
# Debian 12 and Debian 13: the names that differ between them are chosen by the
# release that /etc/os-release names. `--print` lists them and installs nothing.
set -euo pipefail

. "$(dirname "$0")/debian-release.sh"
BOOST=$BOOST_VERSION CLANG=$CLANG_VERSION

PACKAGES=(
  # build
  build-essential cmake pkg-config ninja-build ccache
  libssl-dev libboost${BOOST}-dev libboost-json${BOOST}-dev
  libavahi-client-dev libsecret-1-dev libqrencode-dev libx11-dev libxfixes-dev libxcb-xfixes0-dev
  libwayland-dev libwayland-bin
  qt6-base-dev qt6-qpa-plugins fonts-inter
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-${CLANG} libclang-rt-${CLANG}-dev clang-format-${CLANG}
  # tests and tools
  python3-pytest python3-pytest-timeout python3-cryptography python3-websockets python3-zeroconf
  zbar-tools xvfb xauth xclip xdotool x11-utils trayer imagemagick
  # the Debian package: icon sizes, checks, and the autostart runner of its install suite
  librsvg2-bin lintian desktop-file-utils appstream dex fakeroot
  tesseract-ocr tesseract-ocr-fra python3-xlib
  dbus dbus-x11 gnome-keyring libsecret-tools python3-dbus python3-gi
  avahi-daemon avahi-utils iproute2 util-linux procps
  python3-matplotlib
  # the Wayland suite: a headless sway with Xwayland and waybar, weston (no
  # data-control), the clipboard's other side, screenshots, a Wayland client,
  # busctl (systemd) to read the tray over D-Bus as a panel does
  sway xwayland waybar weston wl-clipboard grim foot qt6-wayland systemd
  # a notification daemon that draws on the session (screenshots of what Vesk says)
  mako-notifier
  # the Windows platform layer
  g++-mingw-w64-x86-64-posix wine wine64 nsis
  # the Debian 13 stage of `make test` (scripts/debian13-root.sh)
  mmdebstrap
)

# `--bench` adds what only `make bench` needs: a peer daemon as the idle
# yardstick (run only in a private network namespace, see bench/idle.sh).
if [ "${1:-}" = --bench ]; then
  PACKAGES+=(kdeconnect)
fi

# `--print` lists the names this release needs, one a line, and installs nothing.
if [ "${1:-}" = --print ]; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

echo "install-deps: installing ${missing[*]}"
# Packages such as avahi-daemon must never start a responder on this machine's
# own network: forbid service starts while apt runs.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  made_policy=1
fi
trap '[ $made_policy -eq 1 ] && $SUDO rm -f "$policy"' EXIT

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
