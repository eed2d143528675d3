#pragma once

// The phone's side of the protocol that is not I/O: its identity, the Hello
// it sends, the Welcome it checks, the pairing link and the saved state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/crypto.hpp"
#include "vesk/core/messages.hpp"

namespace vesk::phone {

struct Identity {
    core::SecretKey secret{};
    core::PublicKey public_key{};
    std::string name;
};
Identity new_identity(std::string name);

struct HelloSecrets {
    std::string text;
    core::HandshakeNonce nonce{};
};
HelloSecrets make_hello(const Identity& me);

struct Welcome {
    core::PublicKey public_key{};
    core::HandshakeNonce nonce{};
    std::string status;  // "trusted" or "pairing"
};
std::optional<Welcome> parse_welcome(std::string_view text);

struct Link {
    std::uint32_t version = 0;
    core::PublicKey public_key{};
    std::vector<std::uint8_t> token;
    std::string name;
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
};
// "vesk://pair?v=..&pk=..&t=..&n=..&h=..&p=.."; absent when malformed.
std::optional<Link> parse_link(std::string_view text);

// What `pair` saves: the phone's own secret and the desktop it paired with.
struct State {
    Identity me;
    core::PublicKey desktop_key{};
    std::string desktop_name;
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
};
std::optional<State> load_state(const std::string& path);
// Writes the file with mode 0600 (created through a temporary file).
bool save_state(const std::string& path, const State& state);

// The message for a close code received instead of the Welcome.
std::string refusal_message(int code, bool pairing);

}  // namespace vesk::phone
