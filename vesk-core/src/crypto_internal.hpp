#pragma once

// The primitives under the channel cipher, exposed for known-answer tests and
// the vector tool. Not part of the public interface.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vesk::core::detail {

// The ChaCha20-Poly1305 nonce: the first 12 bytes of every frame (four zero
// bytes and the big-endian counter).
using AeadNonce = std::array<std::uint8_t, 12>;

// Raw X25519; absent when the result is all zero (low-order peer point).
std::optional<std::array<std::uint8_t, 32>> x25519(std::span<const std::uint8_t, 32> scalar,
                                                   std::span<const std::uint8_t, 32> u);

// HKDF-SHA256 (RFC 5869), extract then expand. `length` at most 255 * 32.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length);

// ChaCha20-Poly1305 (RFC 8439). Sealing writes ciphertext || tag into `out`,
// which must hold plaintext.size() + 16 bytes.
void aead_seal(std::span<const std::uint8_t, 32> key, const AeadNonce& nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
               std::uint8_t* out);
// Opens ciphertext || tag; absent when the tag does not verify (nothing of the
// plaintext is kept).
std::optional<std::vector<std::uint8_t>> aead_open(std::span<const std::uint8_t, 32> key,
                                                   const AeadNonce& nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> sealed);

}  // namespace vesk::core::detail
