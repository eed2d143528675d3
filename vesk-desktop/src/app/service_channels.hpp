#pragma once

// The two service channels as the desktop sees them: a non-blocking event
// source and a command sink. The real ones wrap the service bridge's
// ServiceHandle; tests use fakes.

#include <memory>
#include <optional>

#include "vesk/server/commands.hpp"
#include "vesk/server/events.hpp"

namespace vesk::desktop {

class ServiceEvents {
public:
    virtual ~ServiceEvents() = default;
    // The oldest waiting event, or nothing when none waits or the channel is
    // closed. Never waits.
    virtual std::optional<server::ServerEvent> try_receive() = 0;
};

class ServiceCommands {
public:
    virtual ~ServiceCommands() = default;
    // False when the service loop has ended; the command is then dropped.
    // Never waits.
    virtual bool send(server::ServiceCommand command) = 0;
};

}  // namespace vesk::desktop
