#pragma once

// A DeviceStore that keeps its devices in memory only, for tests, fuzzers and
// benchmarks: the file-backed store would write (and fsync) on every pairing.

#include <string_view>
#include <vector>

#include "vesk/core/trusted.hpp"

namespace vesk::test_support {

// Keeps the whole DeviceStore contract (one device per key, forget by exact
// fingerprint); only the saving is left out. Not locked: Session locks it.
class MemoryStore final : public core::DeviceStore {
public:
    MemoryStore() = default;
    explicit MemoryStore(std::vector<core::TrustedDevice> devices);

    std::vector<core::TrustedDevice> list() const override;
    void add(core::TrustedDevice device) override;
    void forget(std::string_view fingerprint) override;

private:
    std::vector<core::TrustedDevice> devices_;
};

}  // namespace vesk::test_support
