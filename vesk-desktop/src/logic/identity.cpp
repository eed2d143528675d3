#include "logic/identity.hpp"

#include <algorithm>
#include <iostream>

#include "platform/hostname.hpp"
#include "vesk/core/fatal.hpp"
#include "vesk/core/random.hpp"

namespace vesk::desktop {

using IdentityResult = Result<core::Identity, std::string>;

IdentityResult load_identity(platform::KeyStore& store) {
    platform::SecretRead read = store.read();
    switch (read.kind) {
        case platform::SecretRead::Kind::Found: {
            if (read.secret.size() != core::Identity{}.size()) {
                // Left as it is: a stored secret is never rewritten.
                core::wipe(read.secret);
                return IdentityResult::failure("clé privée stockée invalide");
            }
            core::Identity identity{};
            std::copy(read.secret.begin(), read.secret.end(), identity.begin());
            core::wipe(read.secret);
            return identity;
        }
        case platform::SecretRead::Kind::Error:
            return IdentityResult::failure(std::move(read.error));
        case platform::SecretRead::Kind::NotFound: break;
    }
    core::Identity fresh = core::random_array<32>();
    if (auto error = store.write(fresh)) {
        core::wipe(fresh);
        return IdentityResult::failure(std::move(*error));
    }
    return fresh;
}

core::Identity identity_or_ephemeral(platform::KeyStore& store) {
    auto loaded = load_identity(store);
    if (loaded) return *loaded;
    std::cerr << "Vesk: trousseau indisponible (" << loaded.error()
              << "), clé éphémère pour cette session\n"
              << std::flush;
    return core::random_array<32>();
}

std::string host_name() {
    auto name = platform::computer_name();
    if (!name) core::fatal("host name unavailable");
    return std::move(*name);
}

}  // namespace vesk::desktop
