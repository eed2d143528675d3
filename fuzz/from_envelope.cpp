// Any decrypted frame as an envelope: never crashes, and a message that reads
// writes back to JSON that reads as the same message, and writes the same again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vesk/core/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = vesk::core::from_envelope(std::span(data, size));
    if (!message) return 0;
    const std::string json = vesk::core::to_envelope_json(*message);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    const auto again = vesk::core::from_envelope(bytes);
    if (!again || !(*again == *message)) std::abort();
    if (vesk::core::to_envelope_json(*again) != json) std::abort();
    return 0;
}
