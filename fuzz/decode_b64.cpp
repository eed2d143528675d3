// Strict Base64url: whatever decodes is the one canonical text of its bytes,
// and every byte string survives encode then decode.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "vesk/core/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto decoded = vesk::core::decode_b64(text)) {
        if (vesk::core::encode_b64(*decoded) != text) std::abort();
    }
    const auto bytes = std::span(data, size);
    const auto round = vesk::core::decode_b64(vesk::core::encode_b64(bytes));
    if (!round || !std::equal(round->begin(), round->end(), bytes.begin(), bytes.end())) {
        std::abort();
    }
    return 0;
}
