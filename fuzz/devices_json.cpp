// devices.json reader: never crashes, and whatever it accepts is written back
// by the store's writer into a form that reads as the same devices.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "vesk/core/trusted.hpp"

using namespace vesk::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto devices = parse_devices(std::span(data, size));
    if (!devices) return 0;
    const std::string text = devices_json(*devices);
    auto again =
        parse_devices(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!again || *again != *devices) std::abort();
    return 0;
}
