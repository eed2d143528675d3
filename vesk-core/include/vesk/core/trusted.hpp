#pragma once

// The paired phones and the file devices.json that keeps them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/crypto.hpp"
#include "vesk/core/result.hpp"

namespace vesk::core {

struct TrustedDevice {
    PublicKey public_key{};
    std::string name;
    std::uint64_t paired_at = 0;  // seconds since 1970-01-01 UTC

    // First 16 lower-case hex digits of the SHA-256 of public_key.
    std::string fingerprint() const;
    friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

class DeviceStore {
public:
    virtual ~DeviceStore() = default;
    // A copy of every device, in stored order.
    virtual std::vector<TrustedDevice> list() const = 0;
    // Removes every device with the same public key, appends `device`, saves.
    virtual void add(TrustedDevice device) = 0;
    // Removes every device whose fingerprint equals `fingerprint` exactly, then
    // saves even when nothing was removed.
    virtual void forget(std::string_view fingerprint) = 0;
    // The first device with this key. Default: searches list().
    virtual std::optional<TrustedDevice> find(const PublicKey& public_key) const;
};

// The strict reader of devices.json; absent on any error.
std::optional<std::vector<TrustedDevice>> parse_devices(std::span<const std::uint8_t> bytes);
// The same reader with the reason of a refusal (e.g. "invalid public key").
Result<std::vector<TrustedDevice>, std::string> read_devices(std::span<const std::uint8_t> bytes);
// The indented writer: "[]" for no device, no final newline.
std::string devices_json(std::span<const TrustedDevice> devices);

// The file-backed DeviceStore. Failures are swallowed: a broken file loads as
// an empty list, and a failed save leaves the in-memory list ahead of the file.
class TrustedStore final : public DeviceStore {
public:
    // Never fails.
    static std::unique_ptr<TrustedStore> load(std::filesystem::path path);

    std::vector<TrustedDevice> list() const override;
    void add(TrustedDevice device) override;
    void forget(std::string_view fingerprint) override;
    std::optional<TrustedDevice> find(const PublicKey& public_key) const override;

    const std::filesystem::path& path() const { return path_; }

private:
    TrustedStore(std::filesystem::path path, std::vector<TrustedDevice> devices, bool keep_backup);
    void save();
    std::filesystem::path backup_path() const;  // devices.json.bak

    std::filesystem::path path_;
    std::vector<TrustedDevice> devices_;
    // The file held bytes but did not load: they go to devices.json.bak
    // before the first save replaces the file.
    bool keep_backup_ = false;
    std::vector<std::uint8_t> broken_bytes_;
};

}  // namespace vesk::core
