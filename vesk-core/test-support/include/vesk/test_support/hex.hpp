/*
 * Turns hex text into bytes and lets text and byte ranges stand in for each other. unhex_array()
 * builds on unhex() and adds a length check. as_bytes() returns a view, so its text must outlive
 * it, while as_string() copies.
 */
#pragma once

// Hex text and byte views, for tests and the vector tool. unhex throws
// std::invalid_argument on bad text.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test_support {

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    // Halving an odd length would silently drop the last digit. Empty text passes and gives no
    // bytes.
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The first digit of a pair is the high half: "4f" gives 4 << 4 | 15 = 79.
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
    const auto v = unhex(hex);
    if (v.size() != N) throw std::invalid_argument("wrong hex length");
    std::array<std::uint8_t, N> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string as_string(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace vesk::test_support
