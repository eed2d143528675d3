#pragma once

// The single source of randomness: the operating system's cryptographic one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::core {

// Fills `out` from the operating system's cryptographic source in one request
// (getrandom(2) on Linux, ProcessPrng / BCryptGenRandom on Windows). A failure
// is fatal: "operating system random source unavailable".
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> a{};
    random_bytes(a);
    return a;
}

}  // namespace vesk::core
