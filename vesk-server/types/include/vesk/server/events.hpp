#pragma once

// What the server side reports to the desktop.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vesk/core/messages.hpp"
#include "vesk/core/trusted.hpp"

namespace vesk::server {

namespace event {
// A phone has just completed pairing.
struct Paired {
    core::TrustedDevice device;
    friend bool operator==(const Paired&, const Paired&) = default;
};
// A clipboard item from an authenticated phone.
struct Clip {
    core::Clip clip;
    core::TrustedDevice from;
    friend bool operator==(const Clip&, const Clip&) = default;
};
// Every authenticated phone over all live connections, one per connection.
struct Connected {
    std::vector<core::TrustedDevice> devices;
    friend bool operator==(const Connected&, const Connected&) = default;
};
// Sent by the service bridge only.
struct Listening {
    std::uint16_t port = 0;
    friend bool operator==(const Listening&, const Listening&) = default;
};
struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace event

using ServerEvent =
    std::variant<event::Paired, event::Clip, event::Connected, event::Listening, event::Failed>;

}  // namespace vesk::server
