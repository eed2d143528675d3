#pragma once

// The operating system's key store, reduced to the one secret Vesk keeps:
// service "app.vesk.desktop", account "x25519", the raw 32 bytes.
// Linux: Secret Service through libsecret. Windows: a generic credential
// "x25519.app.vesk.desktop".

#include <cstdint>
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

}  // namespace vesk::desktop::platform
