#pragma once

// The operating system's key store, reduced to the one secret Vesk keeps:
// service "app.vesk.desktop", account "x25519", the raw 32 bytes.
// Linux: Secret Service through libsecret. Windows: a generic credential
// "x25519.app.vesk.desktop".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk::desktop::platform {

struct SecretRead {
    enum class Kind { Found, NotFound, Error };
    Kind kind = Kind::NotFound;
    std::vector<std::uint8_t> secret;  // Found
    std::string error;                 // Error: the store's own text
};

class KeyStore {
public:
    virtual ~KeyStore() = default;
    virtual SecretRead read() = 0;
    // Nothing on success, else the store's error text.
    virtual std::optional<std::string> write(std::span<const std::uint8_t> secret) = 0;
};

// The real store of this operating system.
std::unique_ptr<KeyStore> system_key_store();

// What a key file's write() answers when the file already exists.
inline constexpr const char* KEY_FILE_EXISTS = "le fichier de clé existe déjà";

#ifndef _WIN32
// The key kept in a file of the data folder, for sessions that run no Secret
// Service. read(): NotFound when there is no file; Error for anything that is
// not a regular file (a link is never followed). write(): creates the file
// once, mode 0600, as core::create_file_privately does: on any file system
// that can rename without replacing or link (FAT, NFS), complete or not at
// all. An existing file is never written; write() then answers
// KEY_FILE_EXISTS.
std::unique_ptr<KeyStore> key_file(std::filesystem::path path);

// The session bus's key ring, as Vesk finds it when it starts.
enum class SecretServicePresence {
    Present,  // owned now, or started by the bus on demand
    Absent,   // neither, but a session bus answers: one may still come
    NoBus,    // no session bus: none can come
};
SecretServicePresence secret_service_presence();

// Waits, at most `bound`, for org.freedesktop.secrets to get an owner, by
// watching the bus's NameOwnerChanged signal (no polling). True when it did.
bool wait_for_secret_service(std::chrono::milliseconds bound);
#endif

}  // namespace vesk::desktop::platform
