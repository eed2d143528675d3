#pragma once

// The channel cipher: X25519 agreement, HKDF-SHA256 key derivation and
// ChaCha20-Poly1305 sealed frames with an explicit big-endian counter.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vesk/core/result.hpp"

namespace vesk::core {

using SecretKey = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using SymmetricKey = std::array<std::uint8_t, 32>;
// The random per-connection nonce each side sends in the handshake (Hello,
// Welcome) and mixes into the key salt; not the AEAD's 12-byte frame nonce.
using HandshakeNonce = std::array<std::uint8_t, 16>;

// The desktop's long-term X25519 secret, shared read-only.
using Identity = SecretKey;

// Bound into every frame as associated data, never transmitted.
inline constexpr std::string_view ASSOCIATED_DATA = "vesk/v1";
inline constexpr std::size_t FRAME_OVERHEAD = 28;  // 12-byte nonce + 16-byte tag

// X25519 with the base point 9.
PublicKey public_key_of(const SecretKey& secret);

struct ChannelKeys {
    SymmetricKey c2s{};
    SymmetricKey s2c{};
};

// X25519(secret, peer), salt = phone nonce || desktop nonce, HKDF-SHA256 with
// info "vesk/v1 c2s" / "vesk/v1 s2c". Works the same from either side: the
// phone passes its own secret and the desktop's public key. Absent when the
// peer key is of low order (all-zero shared secret): such keys would be
// computable by anyone, so they are never derived.
std::optional<ChannelKeys> derive_keys(const SecretKey& own_secret, const PublicKey& peer_public,
                                       const HandshakeNonce& phone_nonce,
                                       const HandshakeNonce& desktop_nonce);

enum class OpenError { TooShort, WrongNonce, Forged };

// One direction of one connection: a key and the next message counter.
class CipherState {
public:
    explicit CipherState(const SymmetricKey& key);
    ~CipherState();
    CipherState(CipherState&&) noexcept;
    CipherState& operator=(CipherState&&) noexcept;
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;

    // Frame = 4 zero bytes, counter (8 bytes BE), ciphertext, 16-byte tag.
    // Advances the counter. Cannot fail.
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext);
    // Opens the frame with exactly the next counter; the counter advances only
    // on success and no plaintext is released for a bad tag.
    Result<std::vector<std::uint8_t>, OpenError> open(std::span<const std::uint8_t> frame);

    std::uint64_t counter() const { return counter_; }

private:
    SymmetricKey key_{};
    std::uint64_t counter_ = 0;
};

// Overwrites secret material.
void wipe(std::span<std::uint8_t> bytes);

}  // namespace vesk::core
