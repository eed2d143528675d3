#pragma once

// What the rest of the program asks of the service: the command channel's
// item type.

#include <string>
#include <variant>

#include "vesk/core/messages.hpp"

namespace vesk::server {

namespace command {
// Send a clipboard item to every authenticated phone.
struct Broadcast {
    core::Clip clip;
};
// Close every connection of the phone with this fingerprint.
struct Disconnect {
    std::string fingerprint;
};
}  // namespace command

using ServiceCommand = std::variant<command::Broadcast, command::Disconnect>;

}  // namespace vesk::server
