/*
 * Keeps the list of paired devices in memory and mirrors it to a JSON file. load() reads the file
 * through read_devices() into a store; add() and forget() change the list and then call save(),
 * which writes the whole list again. Bytes that failed to parse stay in the store until save() has
 * put them in a backup file. The store takes no lock here, so calls that overlap need one from
 * outside.
 */
#include "vesk/core/trusted.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "json_reader.hpp"
#include "vesk/core/encoding.hpp"
#include "vesk/core/private_file.hpp"

namespace vesk::core {

std::string TrustedDevice::fingerprint() const { return core::fingerprint(public_key); }

// Works for a store that offers only list(). TrustedStore has its own version, which walks
// devices_ without copying the list first.
std::optional<TrustedDevice> DeviceStore::find(const PublicKey& public_key) const {
    for (auto& device : list()) {
        if (device.public_key == public_key) return device;
    }
    return std::nullopt;
}

namespace {

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

// Accepts the whole file or nothing: one bad record fails the call, so a partly read list is not
// returned.
Result<std::vector<TrustedDevice>, std::string> read_devices(std::span<const std::uint8_t> bytes) {
    using R = Result<std::vector<TrustedDevice>, std::string>;
    // The order here sets the indexes used below: record[0] is the key, record[1] the name and
    // record[2] the pairing time.
    static constexpr std::array<json::Field, 3> fields = {{
        {"public_key", json::Type::String},
        {"name", json::Type::String},
        {"paired_at", json::Type::UInt64},
    }};
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto records = json::read_object_array(text, fields);
    if (!records) return R::failure("invalid devices file");
    std::vector<TrustedDevice> devices;
    devices.reserve(records->size());
    for (auto& record : *records) {
        if (!record[0].present || !record[1].present || !record[2].present) {
            return R::failure("missing field");
        }
        auto key = decode_b64(record[0].text);
        TrustedDevice device;
        // The size has to match before the copy, because public_key has a fixed size and a longer
        // key would run past its end.
        if (!key || key->size() != device.public_key.size())
            return R::failure("invalid public key");
        std::copy(key->begin(), key->end(), device.public_key.begin());
        device.name = std::move(record[1].text);
        device.paired_at = record[2].number;
        devices.push_back(std::move(device));
    }
    return devices;
}

std::optional<std::vector<TrustedDevice>> parse_devices(std::span<const std::uint8_t> bytes) {
    auto devices = read_devices(bytes);
    if (!devices) return std::nullopt;
    return std::move(devices).value();
}

std::string devices_json(std::span<const TrustedDevice> devices) {
    if (devices.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        out += "  {\n    \"public_key\": ";
        json::append_string(out, encode_b64(d.public_key));
        out += ",\n    \"name\": ";
        json::append_string(out, d.name);
        out += ",\n    \"paired_at\": ";
        out += std::to_string(d.paired_at);
        out += "\n  }";
        // JSON allows no comma after the last element, so the last record gets none.
        if (i + 1 < devices.size()) out += ',';
        out += '\n';
    }
    out += ']';
    return out;
}

TrustedStore::TrustedStore(std::filesystem::path path, std::vector<TrustedDevice> devices,
                           bool keep_backup)
    : path_(std::move(path)), devices_(std::move(devices)), keep_backup_(keep_backup) {}

std::unique_ptr<TrustedStore> TrustedStore::load(std::filesystem::path path) {
    auto bytes = read_file(path);
    if (!bytes) {
        return std::unique_ptr<TrustedStore>(new TrustedStore(std::move(path), {}, false));
    }
    auto devices = parse_devices(*bytes);
    if (devices) {
        return std::unique_ptr<TrustedStore>(
            new TrustedStore(std::move(path), std::move(*devices), false));
    }
    // An empty file holds nothing worth keeping.
    const bool keep = !bytes->empty();
    auto store = std::unique_ptr<TrustedStore>(new TrustedStore(std::move(path), {}, keep));
    if (keep) store->broken_bytes_ = std::move(*bytes);
    return store;
}

std::vector<TrustedDevice> TrustedStore::list() const { return devices_; }

void TrustedStore::add(TrustedDevice device) {
    // Dropping the old entry first keeps one device per key: pairing a known key again replaces
    // its name and time and moves it to the end.
    std::erase_if(devices_,
                  [&](const TrustedDevice& d) { return d.public_key == device.public_key; });
    devices_.push_back(std::move(device));
    save();
}

void TrustedStore::forget(std::string_view fingerprint) {
    std::erase_if(devices_, [&](const TrustedDevice& d) { return d.fingerprint() == fingerprint; });
    save();
}

std::optional<TrustedDevice> TrustedStore::find(const PublicKey& public_key) const {
    for (const auto& d : devices_) {
        if (d.public_key == public_key) return d;
    }
    return std::nullopt;
}

std::filesystem::path TrustedStore::backup_path() const {
    auto bak = path_;
    // Appends to the full name, so devices.json becomes devices.json.bak; replace_extension()
    // would lose the .json.
    bak += ".bak";
    return bak;
}

void TrustedStore::save() {
    // A bare file name has no parent folder to make.
    if (path_.has_parent_path()) make_private_folders(path_.parent_path());

    const std::string text = devices_json(devices_);

    // The file that failed to load may only be a stray byte away from every
    // pairing: keep it before it is replaced, or do not replace it yet.
    if (keep_backup_) {
        const std::string_view old(reinterpret_cast<const char*>(broken_bytes_.data()),
                                   broken_bytes_.size());
        // A true result means the backup was not written. Returning leaves the file at path_ as it
        // was, and keep_backup_ stays set so that the next save tries again; until then the change
        // lives only in memory.
        if (replace_file_privately(backup_path(), old)) return;
        keep_backup_ = false;
        broken_bytes_.clear();
    }

    replace_file_privately(path_, text);
}

}  // namespace vesk::core
