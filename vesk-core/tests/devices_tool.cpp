// Drives TrustedStore from the command line so that another program can read
// what it writes and hand it files to load.
//
//   vesk-devices-tool add PATH PUBLIC_KEY_B64 NAME PAIRED_AT
//   vesk-devices-tool forget PATH FINGERPRINT
//   vesk-devices-tool list PATH
//
// `list` prints one line per device: Base64url key, paired_at and the name
// in hex, separated by tabs, so that any byte of a name shows unambiguously.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk/core/encoding.hpp"
#include "vesk/core/trusted.hpp"

using namespace vesk::core;

namespace {

int usage() {
    std::fputs(
        "usage: vesk-devices-tool add PATH KEY NAME PAIRED_AT | forget PATH FP | list PATH\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view command = argv[1];
    auto store = TrustedStore::load(argv[2]);

    if (command == "add" && argc == 6) {
        auto key = decode_b64(argv[3]);
        if (!key || key->size() != 32) return usage();
        TrustedDevice device;
        std::copy(key->begin(), key->end(), device.public_key.begin());
        device.name = argv[4];
        device.paired_at = std::strtoull(argv[5], nullptr, 10);
        store->add(std::move(device));
        return 0;
    }
    if (command == "forget" && argc == 4) {
        store->forget(argv[3]);
        return 0;
    }
    if (command == "list" && argc == 3) {
        for (const auto& d : store->list()) {
            const std::span<const std::uint8_t> name(
                reinterpret_cast<const std::uint8_t*>(d.name.data()), d.name.size());
            std::printf("%s\t%llu\t%s\n", encode_b64(d.public_key).c_str(),
                        static_cast<unsigned long long>(d.paired_at), hex_lower(name).c_str());
        }
        return 0;
    }
    return usage();
}
