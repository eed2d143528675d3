# Sourced by the scripts: the names that differ between Debian 12 and Debian 13,
# chosen by the release /etc/os-release names.
#   DEBIAN_RELEASE  12 or 13
#   BOOST_VERSION   1.81 or 1.83 (libboostX-dev, libboost-jsonX-dev)
#   CLANG_VERSION   14 or 19 (clang-X, clang++-X, clang-format-X, libclang-rt-X-dev)
DEBIAN_RELEASE=$(. /etc/os-release && echo "${VERSION_ID:-}")
case "$DEBIAN_RELEASE" in
  12) BOOST_VERSION=1.81 CLANG_VERSION=14 ;;
  13) BOOST_VERSION=1.83 CLANG_VERSION=19 ;;
  *) echo "$(basename "$0"): Debian 12 or 13 expected, found $(. /etc/os-release && echo "${PRETTY_NAME:-an unknown system}")" >&2
     exit 1 ;;
esac
