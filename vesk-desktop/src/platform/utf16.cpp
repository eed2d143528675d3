/*
 * Converts in one pass: surrogate pairs are joined into code points, then each code point is
 * encoded as one to four bytes.
 */
#include "platform/utf16.hpp"

#include <cstddef>
#include <cstdint>

namespace vesk::desktop::platform {

namespace {

// Expects a code point up to 0x10FFFF that is no surrogate, which the caller ensures. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_high(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint32_t u = text[i];
        // The bounds test must precede the look at the next unit; a high surrogate at the very end
        // falls through to the replacement branch.
        if (is_high(u) && i + 1 < text.size() && is_low(text[i + 1])) {
            const std::uint32_t low = text[++i];
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment above has
            // already consumed the low half.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        } else if (is_high(u) || is_low(u)) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace vesk::desktop::platform
