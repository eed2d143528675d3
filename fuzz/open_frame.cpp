// Arbitrary frames against a receiving state with a fixed key: never crashes,
// a refused frame leaves the counter alone, and the state still opens the
// next genuine frame afterwards.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vesk/core/crypto.hpp"

namespace {
constexpr vesk::core::SymmetricKey KEY = {
    0x78, 0x97, 0x61, 0x1a, 0x16, 0x82, 0xbc, 0x43, 0x47, 0x9e, 0x3b, 0xbb, 0x65, 0x05, 0xb0, 0xb6,
    0x9a, 0x56, 0xca, 0x12, 0x5c, 0x5b, 0x76, 0x6d, 0xae, 0xb2, 0xfd, 0xd3, 0x07, 0xa3, 0x8e, 0xb0};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vesk::core::CipherState;
    using vesk::core::OpenError;
    CipherState receiver(KEY);
    CipherState sender(KEY);
    const auto frame = std::span(data, size);

    const auto result = receiver.open(frame);
    if (result) {
        // Only a genuine counter-0 frame can open: then it must be the one
        // the sender would have produced.
        if (receiver.counter() != 1 || sender.seal(*result) != std::vector(data, data + size)) {
            std::abort();
        }
        return 0;
    }
    if (receiver.counter() != 0) std::abort();
    if (size < vesk::core::FRAME_OVERHEAD && result.error() != OpenError::TooShort) std::abort();

    // The input as a plaintext: it round-trips, and the earlier refusal did
    // not disturb the receiver.
    const auto sealed = sender.seal(frame);
    const auto opened = receiver.open(sealed);
    if (!opened || !std::equal(opened->begin(), opened->end(), data, data + size)) std::abort();
    return 0;
}
