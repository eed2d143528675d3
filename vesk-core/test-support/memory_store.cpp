/*
 * Holds paired devices in a plain vector: add() drops an entry with the same key before appending,
 * so a repeated key moves to the end, and forget() changes nothing when no fingerprint matches.
 */
#include "vesk/test_support/memory_store.hpp"

#include <utility>

namespace vesk::test_support {

MemoryStore::MemoryStore(std::vector<core::TrustedDevice> devices) : devices_(std::move(devices)) {}

std::vector<core::TrustedDevice> MemoryStore::list() const { return devices_; }

void MemoryStore::add(core::TrustedDevice device) {
    std::erase_if(devices_, [&](const auto& d) { return d.public_key == device.public_key; });
    devices_.push_back(std::move(device));
}

void MemoryStore::forget(std::string_view fingerprint) {
    std::erase_if(devices_, [&](const auto& d) { return d.fingerprint() == fingerprint; });
}

}  // namespace vesk::test_support
