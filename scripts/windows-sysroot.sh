#!/usr/bin/env bash
# The mingw-w64 sysroot of the Windows build: Qt base (Core, Gui, Widgets and
# the windows platform plugin), OpenSSL and libqrencode cross-built for 64-bit
# Windows from Debian's own source packages. Boost comes from the host's
# headers (cmake/mingw-boost).
#
#   scripts/windows-sysroot.sh path    print the cached sysroot; unpack the
#                                      shared prebuilt one first when only it
#                                      is there; fail when neither exists
#   scripts/windows-sysroot.sh ensure  path, else build it from the sources
#   scripts/windows-sysroot.sh build [DIR]  build from the sources into DIR
#                                      (default: the cache folder)
#
# The cache folder is keyed by the versions:
#   ${XDG_CACHE_HOME:-~/.cache}/vesk/mingw-sysroot-qt6.4.2-openssl3.0.20-qrencode4.1.1-gcc12
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

QT_VERSION=6.4.2
OPENSSL_VERSION=3.0.20
QRENCODE_VERSION=4.1.1
# The Debian source revisions of those versions.
QT_DEBIAN=6.4.2+dfsg-10
OPENSSL_DEBIAN=3.0.20-1~deb12u2
QRENCODE_DEBIAN=4.1.1-1
TRIPLE=x86_64-w64-mingw32
CXX_MINGW=$TRIPLE-g++-posix
gcc_major() { "$CXX_MINGW" -dumpversion 2>/dev/null | sed 's/[^0-9].*//'; }
KEY="qt$QT_VERSION-openssl$OPENSSL_VERSION-qrencode$QRENCODE_VERSION-gcc$(gcc_major)"
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/vesk
SYSROOT=$CACHE/mingw-sysroot-$KEY
# A sysroot built the same way, shared beside the clone (its README gives
# the versions and options).
SHARED=${VESK_SHARED_SYSROOT:-$ROOT/../shared/windows-sysroot/vesk-mingw-sysroot.tar.xz}

complete() { [ -f "$1/lib/cmake/Qt6/Qt6Config.cmake" ] && [ -f "$1/bin/libcrypto-3-x64.dll" ] &&
               [ -f "$1/bin/libqrencode.dll" ] && [ -f "$1/plugins/platforms/qwindows.dll" ]; }

find_sysroot() {
  if complete "$SYSROOT"; then echo "$SYSROOT"; return 0; fi
  [ -f "$SHARED" ] || return 1
  mkdir -p "$CACHE"
  local tmp
  tmp=$(mktemp -d "$CACHE/unpack.XXXXXX")
  tar xf "$SHARED" -C "$tmp"
  if ! complete "$tmp/mingw-sysroot"; then rm -rf "$tmp"; return 1; fi
  rm -rf "$SYSROOT"
  mv "$tmp/mingw-sysroot" "$SYSROOT"
  rm -rf "$tmp"
  echo "$SYSROOT"
}

stage() { # name, command...
  local name=$1 start=$SECONDS
  shift
  echo "windows-sysroot: $name ..." >&2
  "$@"
  echo "windows-sysroot: $name took $((SECONDS - start)) s" >&2
}

fetch_sources() { # into $WORK/src, through a private apt configuration
  local apt=$WORK/apt
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$WORK/src"
  # deb-src entries for the suites the machine's own Debian sources use.
  local suites uris
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q '^Types:.*deb' "$f" || continue
    grep -q 'debian' "$f" || continue
    awk 'BEGIN{RS=""} /Types:[^\n]*deb/ && /debian/ {
           gsub(/Types:[^\n]*/, "Types: deb-src"); print; print "" }' "$f"
  done >"$apt/sources.list.d/vesk-src.sources"
  : >"$apt/sources.list"
  local opts=(-o Dir::Etc::SourceList="$apt/sources.list"
              -o Dir::Etc::SourceParts="$apt/sources.list.d"
              -o Dir::State::Lists="$apt/lists"
              -o APT::Get::Only-Source=true
              # The private folders are root's: no download sandbox user.
              -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update >/dev/null
  # One package at a time, at the Debian revisions of the versions above.
  local pkg
  for pkg in "qt6-base=$QT_DEBIAN" "openssl=$OPENSSL_DEBIAN" "qrencode=$QRENCODE_DEBIAN"; do
    (cd "$WORK/src" && apt-get "${opts[@]}" source --download-only "$pkg" >/dev/null) ||
      echo "windows-sysroot: some files of $pkg could not be fetched" >&2
  done
  (cd "$WORK/src" && for dsc in *.dsc; do dpkg-source -x "$dsc" >/dev/null 2>&1 || true; done)
  # The registry lacks some Debian packaging tarballs (qrencode's): the
  # upstream tarball, which apt did fetch, is what the build uses anyway.
  (cd "$WORK/src" && for orig in *.orig.tar.*; do
     dir=$(echo "$orig" | sed -E 's/^([^_]+)_([^+]+)(\+[^.]*)?\.orig\.tar\..*$/\1-\2/')
     compgen -G "$dir*/" >/dev/null || { mkdir "$dir" && tar xf "$orig" -C "$dir" --strip-components=1; }
   done)
  # The suites' current sources must be the versions this sysroot is named by.
  for want in "qt6-base-$QT_VERSION" "openssl-$OPENSSL_VERSION" "qrencode-$QRENCODE_VERSION"; do
    compgen -G "$WORK/src/$want*/" >/dev/null || {
      echo "windows-sysroot: Debian's sources are not $want: $(ls "$WORK/src")" >&2
      exit 1
    }
  done
}

# The unpacked source of NAME-VERSION (Debian's folder may add "+dfsg").
source_dir() { compgen -G "$WORK/src/$1*/" | head -n 1; }

build_openssl() {
  local src
  src=$(source_dir openssl-$OPENSSL_VERSION)
  (cd "$src" &&
   ./Configure mingw64 --cross-compile-prefix=$TRIPLE- --prefix="$OUT" --libdir=lib shared no-tests \
     >/dev/null &&
   make -j"$JOBS" build_libs >/dev/null &&
   make install_dev install_runtime_libs >/dev/null)
}

build_qrencode() {
  local src
  src=$(source_dir qrencode-$QRENCODE_VERSION)
  cmake -S "$src" -B "$WORK/qrencode" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DWITH_TOOLS=OFF -DWITH_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX="$OUT" >/dev/null
  cmake --build "$WORK/qrencode" -j"$JOBS" >/dev/null
  cmake --install "$WORK/qrencode" >/dev/null
  # Its install rules put the DLL beside the import library; programs find
  # DLLs in bin/ like the others.
  mkdir -p "$OUT/bin"
  cp "$OUT/lib/libqrencode.dll" "$OUT/bin/"
}

patch_qt() { # the two changes the README of the prebuilt sysroot describes
  local src=$1 plugin=$1/src/plugins/platforms
  # Debian's source drops the Wintab header: no tablet support in the plugins.
  sed -i 's/QT_CONFIG(tabletevent)/0/' \
    "$plugin/windows/qwindowscontext.cpp" "$plugin/windows/qwindowspointerhandler.cpp" \
    "$plugin/windows/qwindowspointerhandler.h"
  sed -i '/qwindowstabletsupport/d' "$plugin/windows/CMakeLists.txt" \
    "$plugin/direct2d/CMakeLists.txt"
  # Without OpenGL the window code must not reach for dynamic GL.
  sed -i 's/#if QT_CONFIG(dynamicgl)/#if QT_CONFIG(dynamicgl) \&\& QT_CONFIG(opengl)/' \
    "$plugin/windows/qwindowswindow.cpp"
}

build_qt() {
  local src
  src=$(source_dir qt6-base-$QT_VERSION)
  patch_qt "$src"
  cmake -S "$src" -B "$WORK/qt" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX="$OUT" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_opengl=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_testlib=OFF -DFEATURE_concurrent=OFF \
    -DFEATURE_xml=OFF -DINPUT_openssl=no >/dev/null
  cmake --build "$WORK/qt" -j"$JOBS" >/dev/null
  cmake --install "$WORK/qt" >/dev/null
}

build() {
  local dest
  dest=$(realpath -m "${1:-$SYSROOT}")
  # Built aside and moved in place once whole: an interrupted build never
  # looks like a sysroot.
  OUT=$dest.partial
  JOBS=${JOBS:-2}
  WORK=$(mktemp -d -t vesk-sysroot.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
  for tool in "$CXX_MINGW" apt-get dpkg-source cmake ninja perl make; do
    command -v "$tool" >/dev/null || { echo "windows-sysroot: $tool missing" >&2; exit 1; }
  done
  local start=$SECONDS
  rm -rf "$OUT"
  mkdir -p "$OUT"
  stage "fetching the Debian sources" fetch_sources
  stage "OpenSSL $OPENSSL_VERSION" build_openssl
  stage "libqrencode $QRENCODE_VERSION" build_qrencode
  stage "Qt $QT_VERSION base" build_qt
  x86_64-w64-mingw32-strip --strip-unneeded "$OUT"/bin/*.dll "$OUT"/plugins/*/*.dll 2>/dev/null || true
  # The program links OpenSSL's DLLs, and needs no manual pages.
  rm -rf "$OUT"/lib/libcrypto.a "$OUT"/lib/libssl.a "$OUT"/share/man
  complete "$OUT" || { echo "windows-sysroot: the build left an incomplete sysroot in $OUT" >&2; exit 1; }
  rm -rf "$dest"
  mv "$OUT" "$dest"
  echo "windows-sysroot: built $dest in $((SECONDS - start)) s" >&2
  echo "$dest"
}

case "${1:-ensure}" in
  path) find_sysroot || { echo "windows-sysroot: no sysroot in $SYSROOT nor $SHARED" >&2; exit 1; } ;;
  ensure) find_sysroot || build ;;
  build) build "${2:-}" ;;
  *) echo "usage: $0 path|ensure|build [DIR]" >&2; exit 2 ;;
esac
