#pragma once

// The service bridge: runs the LAN server on its own thread and talks to the
// rest of the program through two unbounded channels. This header carries no
// networking library, so the desktop can include it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vesk/core/crypto.hpp"
#include "vesk/core/messages.hpp"
#include "vesk/core/session.hpp"
#include "vesk/server/commands.hpp"
#include "vesk/server/events.hpp"

namespace vesk::server {

inline constexpr std::uint16_t PREFERRED_PORT = 47823;

// The service's Asio worker threads: one per core, at most
// limits::WORKER_THREADS_MAX.
unsigned worker_threads();

struct CommandChannel;
struct EventChannel;

// Sending end of the command channel. Copyable; the channel closes when the
// last sender is gone. send() never waits.
class CommandSender {
public:
    explicit CommandSender(std::shared_ptr<CommandChannel> channel);
    CommandSender(const CommandSender&);
    CommandSender& operator=(const CommandSender&);
    CommandSender(CommandSender&&) noexcept;
    CommandSender& operator=(CommandSender&&) noexcept;
    ~CommandSender();

    // False when the service loop has ended (the command is dropped).
    bool send(ServiceCommand command);

private:
    std::shared_ptr<CommandChannel> channel_;
};

// Receiving end of the event channel, polled without waiting.
class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<EventChannel> channel);
    ~EventReceiver();
    EventReceiver(EventReceiver&&) noexcept;
    EventReceiver& operator=(EventReceiver&&) noexcept;

    // The oldest waiting event, or nothing when none waits or the channel is
    // closed (see closed()).
    std::optional<ServerEvent> try_receive();
    // True when the sender is gone and nothing is left to receive.
    bool closed() const;

private:
    std::shared_ptr<EventChannel> channel_;
};

struct ServiceHandle {
    EventReceiver events;
    CommandSender commands;
};

// Starts the service thread (unnamed, never joined) and returns at once.
// Port policy: `port`, then once port 0, then Failed with the system's text.
ServiceHandle start_service(std::shared_ptr<const core::Identity> identity, std::string name,
                            std::shared_ptr<core::Session> session, std::uint16_t port,
                            bool advertise);

}  // namespace vesk::server
