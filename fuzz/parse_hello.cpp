// Any text as a Hello: never crashes, and an accepted Hello is read the same
// way again once re-serialised with its fields in a different order.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vesk/core/messages.hpp"

namespace {

// JSON string escaping for the re-serialisation; independent of the writer
// under test on purpose.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto hello = vesk::core::parse_hello(text);
    if (!hello) return 0;
    const std::string again = "{\"name\":" + quote(hello->name) + ",\"n\":" + quote(hello->n) +
                              ",\"pk\":" + quote(hello->pk) + ",\"v\":" + std::to_string(hello->v) +
                              ",\"t\":" + quote(hello->t) + "}";
    const auto reread = vesk::core::parse_hello(again);
    if (!reread || !(*reread == *hello)) std::abort();
    return 0;
}
