#include "logic/identity.hpp"

#include <algorithm>
#include <iostream>

#include "platform/hostname.hpp"
#include "vesk/core/fatal.hpp"
#include "vesk/core/random.hpp"

namespace vesk::desktop {

using IdentityResult = Result<core::Identity, std::string>;

// The secret is written straight into the answer, and every other copy is
// wiped once used.
IdentityResult load_identity(platform::KeyStore& store) {
    platform::SecretRead read = store.read();
    switch (read.kind) {
        case platform::SecretRead::Kind::Found: {
            if (read.secret.size() != core::Identity{}.size()) {
                // Left as it is: a stored secret is never rewritten.
                core::wipe(read.secret);
                return IdentityResult::failure("clé privée stockée invalide");
            }
            IdentityResult found(core::Identity{});
            std::copy(read.secret.begin(), read.secret.end(), found->begin());
            core::wipe(read.secret);
            return found;
        }
        case platform::SecretRead::Kind::Error:
            return IdentityResult::failure(std::move(read.error));
        case platform::SecretRead::Kind::NotFound: break;
    }
    IdentityResult fresh(core::Identity{});
    core::random_bytes(*fresh);
    if (auto error = store.write(*fresh)) {
        core::wipe(*fresh);
        return IdentityResult::failure(std::move(*error));
    }
    return fresh;
}

core::Identity identity_or_ephemeral(platform::KeyStore& store) {
    auto loaded = load_identity(store);
    core::Identity identity{};
    if (loaded) {
        identity = *loaded;
        core::wipe(*loaded);
        return identity;
    }
    std::cerr << "Vesk: trousseau indisponible (" << loaded.error()
              << "), clé éphémère pour cette session\n"
              << std::flush;
    core::random_bytes(identity);
    return identity;
}

std::string host_name() {
    auto name = platform::computer_name();
    if (!name) core::fatal("host name unavailable");
    return std::move(*name);
}

}  // namespace vesk::desktop
