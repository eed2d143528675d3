/*
 * Converts bytes to unpadded URL-safe base64, hex, SHA-256 digests and percent-encoded text, and
 * reads that base64 back strictly. The decoder accepts only what the encoder can produce, so each
 * byte sequence has exactly one text. The functions share nothing but constant tables.
 */
#include "vesk/core/encoding.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "vesk/core/fatal.hpp"

namespace vesk::core {
namespace {

constexpr char B64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char HEX_LOWER[] = "0123456789abcdef";
constexpr char HEX_UPPER[] = "0123456789ABCDEF";

// Lies outside the real values 0 to 63.
constexpr std::uint8_t B64_INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_b64_table() {
    std::array<std::uint8_t, 256> table{};
    // Whatever is not in the alphabet stays invalid, '=' included, so padded text is refused.
    for (auto& entry : table) entry = B64_INVALID;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(B64_ALPHABET[i])] = i;
    return table;
}
constexpr auto B64_TABLE = make_b64_table();

}  // namespace

std::string encode_b64(std::span<const std::uint8_t> bytes) {
    std::string out;
    // The exact length: 4 bytes need (16 + 2) / 3 = 6 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(B64_ALPHABET[(v >> 18) & 63]);
        out.push_back(B64_ALPHABET[(v >> 12) & 63]);
        out.push_back(B64_ALPHABET[(v >> 6) & 63]);
        out.push_back(B64_ALPHABET[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte takes two characters and two take three, with the unused low bits at zero:
    // the single byte 0xFF becomes "_w".
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(B64_ALPHABET[(v >> 18) & 63]);
        out.push_back(B64_ALPHABET[(v >> 12) & 63]);
    } else if (rest == 2) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(B64_ALPHABET[(v >> 18) & 63]);
        out.push_back(B64_ALPHABET[(v >> 12) & 63]);
        out.push_back(B64_ALPHABET[(v >> 6) & 63]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view text) {
    const std::size_t rest = text.size() % 4;
    // A lone last character carries six bits, too few for a byte, so no encoding has this length.
    if (rest == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const std::uint8_t v = B64_TABLE[static_cast<unsigned char>(c)];
        if (v == B64_INVALID) return std::nullopt;
        acc = (acc << 6) | v;
        bits += 6;
        // The bits left over run 6, 4, 2, 0 through each group of four characters. Masking keeps
        // only those not yet written, which the final check needs: "_x" writes 0xFF, leaves acc at
        // 1 and is refused.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // A canonical encoding leaves its unused low bits at zero; anything else
    // would give two texts for the same bytes.
    if (acc != 0) return std::nullopt;
    return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(HEX_LOWER[b >> 4]);
        out.push_back(HEX_LOWER[b & 15]);
    }
    return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        fatal("SHA-256 of an in-memory buffer cannot fail");
    }
    return digest;
}

std::string fingerprint(std::span<const std::uint8_t> bytes) {
    const auto digest = sha256(bytes);
    return hex_lower(std::span(digest).first(8));
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // These are the unreserved URI characters. Other bytes are escaped one by one, so a UTF-8
        // "é" becomes %C3%A9 and an '&' cannot end a query value early.
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX_UPPER[c >> 4]);
            out.push_back(HEX_UPPER[c & 15]);
        }
    }
    return out;
}

}  // namespace vesk::core
