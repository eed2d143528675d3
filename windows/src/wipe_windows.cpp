// core::wipe without OpenSSL: the Windows layer is built without it, and
// SecureZeroMemory is the system's own store that the optimiser keeps.
#include <windows.h>

#include "vesk/core/crypto.hpp"

namespace vesk::core {

void wipe(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) SecureZeroMemory(bytes.data(), bytes.size());
}

}  // namespace vesk::core
