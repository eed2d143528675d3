// Core functions that live with OpenSSL or the JSON code, which this build
// lacks; the real ones are tested with the core.
#include <utility>

#include "vesk/core/crypto.hpp"
#include "vesk/core/encoding.hpp"
#include "vesk/core/fatal.hpp"
#include "vesk/core/messages.hpp"

// The key functions of the advertisement must never run here: under Wine
// advertising has to fail before any key work, so reaching one is a failure.
namespace vesk::core {

PublicKey public_key_of(const SecretKey&) {
    fatal("test build: public_key_of has no implementation");
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t>) {
    fatal("test build: sha256 has no implementation");
}

std::string fingerprint(std::span<const std::uint8_t>) {
    fatal("test build: fingerprint has no implementation");
}

// The portable clipboard monitor only needs a clip carrying the text.
Clip new_clip(std::string text) {
    return Clip{"00000000-0000-4000-8000-000000000000", std::move(text), false};
}

}  // namespace vesk::core
