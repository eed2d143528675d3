/*
 * Checks and converts clipboard bytes to UTF-8. utf8_sequence judges one sequence at a time;
 * valid_prefix repeats it up to the first bad byte, and both the check and the repair start from
 * that length.
 */
#include "platform/clipboard_text.hpp"

#include <utility>

namespace vesk::desktop::platform {

namespace {

// Length of the well-formed UTF-8 sequence at p, or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n) {
    const unsigned c = p[0];
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms; the narrowed lo and hi
    // refuse the other bad ranges at the second byte.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, so p[1] is not read past the end.
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return len;
}

// Length of the valid prefix.
std::size_t valid_prefix(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (std::size_t len; i < n && (len = utf8_sequence(p + i, n - i)) != 0;) i += len;
    return i;
}

}  // namespace

bool valid_utf8(std::string_view text) { return valid_prefix(text) == text.size(); }

void repair_utf8(std::string& text) {
    std::size_t i = valid_prefix(text);
    const std::size_t n = text.size();
    if (i == n) return;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(n + 16);
    out.append(text, 0, i);
    while (i < n) {
        const std::size_t len = utf8_sequence(p + i, n - i);
        if (len) {
            out.append(text, i, len);
            i += len;
        } else {
            // Only one byte is skipped, so E2 82 41 becomes two U+FFFD followed by "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    text = std::move(out);
}

std::string latin1_to_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (const char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // The top two bits go in the first byte, the low six in the second: E9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace vesk::desktop::platform
