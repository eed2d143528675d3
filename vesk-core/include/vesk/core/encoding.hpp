#pragma once

// Text encodings used by the protocol and the stored data.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::core {

// Base64url (RFC 4648 section 5) without padding.
std::string encode_b64(std::span<const std::uint8_t> bytes);
// Strict inverse of encode_b64: refuses padding, characters outside the
// alphabet (whitespace included), a length of 4k+1 and non-zero leftover bits.
std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view text);

// Two lower-case hex digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// SHA-256 of `bytes`, the whole 32-byte digest.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// First 16 lower-case hex digits of the SHA-256 of `bytes` (used on public keys).
std::string fingerprint(std::span<const std::uint8_t> bytes);

// Keeps ASCII letters, digits and "-._~"; every other UTF-8 byte becomes %XX
// with upper-case hex.
std::string percent_encode(std::string_view text);

}  // namespace vesk::core
