// The core's OpenSSL-backed key functions, which the Windows layer's
// advertisement calls but this OpenSSL-free build cannot link. The real ones
// are tested with the core. Here they must never run: under Wine advertising
// has to fail before any key work, so reaching one is a test failure.
#include "vesk/core/crypto.hpp"
#include "vesk/core/encoding.hpp"
#include "vesk/core/lib.hpp"

namespace vesk::core {

PublicKey public_key_of(const SecretKey&) { fatal("test build: public_key_of has no implementation"); }

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t>) {
    fatal("test build: sha256 has no implementation");
}

std::string fingerprint(std::span<const std::uint8_t>) {
    fatal("test build: fingerprint has no implementation");
}

}  // namespace vesk::core
