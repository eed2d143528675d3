#include "logic/identity.hpp"

#include <algorithm>
#include <iostream>

#include "logic/settings.hpp"
#include "platform/hostname.hpp"
#include "vesk/core/fatal.hpp"
#include "vesk/core/random.hpp"

namespace vesk::desktop {

using IdentityResult = Result<core::Identity, std::string>;

// The secret is written straight into the answer, and every other copy is
// wiped once used.
namespace {

// A Found or Error read as the identity or its failure.
IdentityResult from_read(platform::SecretRead& read) {
    if (read.kind == platform::SecretRead::Kind::Error) {
        return IdentityResult::failure(std::move(read.error));
    }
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

IdentityResult fresh_into(platform::KeyStore& store) {
    IdentityResult fresh(core::Identity{});
    core::random_bytes(*fresh);
    if (auto error = store.write(*fresh)) {
        core::wipe(*fresh);
        return IdentityResult::failure(std::move(*error));
    }
    return fresh;
}

// A new key in the file; when another Vesk made the file in between, that
// one's key.
IdentityResult fresh_into_file(platform::KeyStore& file) {
    IdentityResult fresh = fresh_into(file);
    if (fresh || fresh.error() != platform::KEY_FILE_EXISTS) return fresh;
    platform::SecretRead again = file.read();
    if (again.kind == platform::SecretRead::Kind::NotFound) return fresh;
    return from_read(again);
}

core::Identity or_ephemeral(IdentityResult loaded) {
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

}  // namespace

IdentityResult load_identity(platform::KeyStore& store) {
    platform::SecretRead read = store.read();
    if (read.kind != platform::SecretRead::Kind::NotFound) return from_read(read);
    return fresh_into(store);
}

core::Identity identity_or_ephemeral(platform::KeyStore& store) {
    return or_ephemeral(load_identity(store));
}

IdentityResult load_identity(const KeyPlaces& places) {
    using Kind = platform::SecretRead::Kind;
    if (!places.ring_present()) {
        // Read first, so that a session without a key ring is served at
        // once once its file exists.
        platform::SecretRead file = places.file.read();
        if (file.kind != Kind::NotFound) return from_read(file);
        if (!places.ring_comes()) return fresh_into_file(places.file);
    }
    platform::SecretRead ring = places.ring.read();
    if (ring.kind == Kind::Found) return from_read(ring);
    platform::SecretRead file = places.file.read();
    if (file.kind == Kind::Found) {
        core::wipe(ring.secret);
        return from_read(file);
    }
    if (ring.kind == Kind::Error) return from_read(ring);
    if (file.kind == Kind::Error) return from_read(file);
    IdentityResult stored = fresh_into(places.ring);
    if (stored) return stored;
    // The key ring holds no key and takes none: the file keeps it instead.
    return fresh_into_file(places.file);
}

core::Identity identity_or_ephemeral(const KeyPlaces& places) {
    return or_ephemeral(load_identity(places));
}

#ifndef _WIN32
core::Identity linux_identity(std::chrono::milliseconds wait) {
    std::unique_ptr<platform::KeyStore> ring = platform::system_key_store();
    std::unique_ptr<platform::KeyStore> file = platform::key_file(data_file_path(KEY_FILE_NAME));
    const platform::SecretServicePresence presence = platform::secret_service_presence();
    KeyPlaces places{*ring, *file,
                     [presence] { return presence == platform::SecretServicePresence::Present; },
                     [presence, wait] {
                         return presence == platform::SecretServicePresence::Absent &&
                                platform::wait_for_secret_service(wait);
                     }};
    return identity_or_ephemeral(places);
}
#endif

std::string host_name() {
    auto name = platform::computer_name();
    if (!name) core::fatal("host name unavailable");
    return std::move(*name);
}

}  // namespace vesk::desktop
