#pragma once

// The JSON messages exchanged with a phone: the clear Hello and Welcome, and
// the Envelope carried inside every sealed frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/core/crypto.hpp"

namespace vesk::core {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

// One clipboard item.
struct Clip {
    std::string id;
    std::string text;
    bool sensitive = false;
    friend bool operator==(const Clip&, const Clip&) = default;
};

// The phone's first message, with defaults applied ("t" = "hello", "v" = 1).
struct Hello {
    std::string t = "hello";
    std::uint32_t v = 1;
    std::string pk;
    std::string n;
    std::string name;
    friend bool operator==(const Hello&, const Hello&) = default;
};

// The JSON object inside a sealed frame; absent optionals are not written.
struct Envelope {
    std::string t;
    std::optional<std::string> token;
    std::optional<std::string> name;
    std::optional<std::string> id;
    std::optional<std::string> text;
    std::optional<bool> sensitive;
    friend bool operator==(const Envelope&, const Envelope&) = default;
};

enum class WelcomeStatus { Trusted, Pairing };

struct Pair {
    std::vector<std::uint8_t> token;
    friend bool operator==(const Pair&, const Pair&) = default;
};
struct Paired {
    std::string name;
    friend bool operator==(const Paired&, const Paired&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
};

// The typed form of an Envelope.
using Message = std::variant<Pair, Paired, Clip, Ping, Pong>;

// Compact JSON of the message's envelope, keys in table order.
std::string to_envelope_json(const Message& message);
// The same for a clip, without copying its text into a Message first.
std::string to_envelope_json(const Clip& clip);
// Parses a decrypted frame; absent on invalid JSON or an invalid envelope.
std::optional<Message> from_envelope(std::span<const std::uint8_t> bytes);
// Lower-level reader used by from_envelope, exposed for tests.
std::optional<Envelope> parse_envelope(std::span<const std::uint8_t> bytes);
// Parses the text of a WebSocket text message; absent on any JSON error.
std::optional<Hello> parse_hello(std::string_view text);
// The Welcome text with all five keys.
std::string welcome_json(const PublicKey& desktop_key, const HandshakeNonce& desktop_nonce,
                         WelcomeStatus status);

// A new clip with a fresh version-4 UUID id and sensitive false.
Clip new_clip(std::string text);

}  // namespace vesk::core
