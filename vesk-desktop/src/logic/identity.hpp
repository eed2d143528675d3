#pragma once

// The desktop's long-term X25519 secret, kept in the operating system's key
// store, and its device name.

#include <chrono>
#include <functional>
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

// Where the key may live on a desktop whose key ring may be missing, slow to
// come, or asking the user something first: the key ring, and a private file
// in the data folder for sessions without one.
struct KeyPlaces {
    platform::KeyStore& ring;
    platform::KeyStore& file;
    // Whether a key ring is there now (or is started by the bus on demand).
    std::function<bool()> ring_present;
    // Waits, within its bound, for a key ring to come; true when one did.
    std::function<bool()> ring_comes;
};

// The key never changes once it exists somewhere, and one that exists in one
// place is never replaced by a new one in another:
// - a key ring that holds the key wins;
// - a key ring that holds none, beside a key file, leaves the file's key as
//   the identity (nothing is written to the key ring);
// - with no key ring now, an existing file is used at once; without one,
//   the key ring is waited for, and only when none comes is the file made;
// - a key ring that holds none and cannot store one (its prompt dismissed)
//   gets the key in the file instead.
// Errors: a stored key of the wrong length, a key the key ring keeps locked
// with no file beside it, a file that cannot be read or made.
Result<core::Identity, std::string> load_identity(const KeyPlaces& places);

// The start-up rule over those places, as identity_or_ephemeral above.
core::Identity identity_or_ephemeral(const KeyPlaces& places);

#ifndef _WIN32
// The key file's name in the data folder.
inline constexpr const char* KEY_FILE_NAME = "x25519.key";
// How long a first start with no key ring waits for one before it makes the
// key file: a key ring autostarted beside Vesk comes within seconds.
inline constexpr std::chrono::milliseconds KEY_RING_WAIT{10000};

// The start-up rule of a Linux desktop: the places above with the session
// bus's Secret Service and the key file of the data folder. Blocks while it
// waits for the key ring or for the user to answer its prompt: call it off
// the user-interface thread.
core::Identity linux_identity(std::chrono::milliseconds wait = KEY_RING_WAIT);
#endif

// The computer's host name as UTF-8. A failure is fatal.
std::string host_name();

}  // namespace vesk::desktop
