#pragma once

// The two service channels as the desktop sees them: a non-blocking event
// source and a command sink. The real ones wrap the service bridge's
// ServiceHandle; tests use fakes.

#include <memory>
#include <mutex>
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

// A command sink whose service starts later (on Linux once the key is read):
// until then every command is accepted and dropped, since no phone can be
// connected, and a sender such as the clipboard monitor keeps running.
// Shared between threads.
class LateCommands final : public ServiceCommands {
public:
    void attach(std::unique_ptr<ServiceCommands> commands) {
        std::lock_guard lock(mutex_);
        commands_ = std::move(commands);
    }
    bool send(server::ServiceCommand command) override {
        std::lock_guard lock(mutex_);
        return commands_ ? commands_->send(std::move(command)) : true;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<ServiceCommands> commands_;
};

}  // namespace vesk::desktop
