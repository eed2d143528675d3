#pragma once

// The desktop's long-term X25519 secret, kept in the operating system's key
// store, and its device name.

#include <string>

#include "platform/keystore.hpp"
#include "vesk/core/crypto.hpp"
#include "vesk/core/result.hpp"

namespace vesk::desktop {

// Reads the stored 32-byte secret, or creates and stores one on first run.
// Errors: the store's own text, or "clé privée stockée invalide" for a stored
// secret of another length (left untouched).
Result<core::Identity, std::string> load_identity(platform::KeyStore& store);

// The start-up rule: the stored identity, or an ephemeral random key after
// writing "Vesk: trousseau indisponible ({}), clé éphémère pour cette session"
// to stderr.
core::Identity identity_or_ephemeral(platform::KeyStore& store);

// The computer's host name as UTF-8. A failure is fatal.
std::string host_name();

}  // namespace vesk::desktop
