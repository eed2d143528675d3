#pragma once

// The desktop's WebSocket endpoint for phones: one accept task and one task
// per connection on the caller's io_context. The header keeps Asio out of its
// includers; only the io_context is named.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "vesk/core/crypto.hpp"
#include "vesk/core/messages.hpp"
#include "vesk/core/result.hpp"
#include "vesk/core/session.hpp"
#include "vesk/core/sync_rule.hpp"
#include "vesk/server/connections.hpp"
#include "vesk/server/limits.hpp"

namespace boost::asio {
class io_context;
}

namespace vesk::server {

// Kept under their old names for the server's users.
inline constexpr std::size_t HELLO_MESSAGE_MAX = limits::HELLO_MESSAGE_MAX;
inline constexpr std::size_t PHONE_MESSAGE_MAX = limits::PHONE_MESSAGE_MAX;

struct ServerConfig {
    std::string name;  // handed to every PeerChannel, and the mDNS instance name
    std::shared_ptr<const core::Identity> identity;
    std::shared_ptr<core::Session> session;
    std::uint16_t port = 0;  // 0: any free port
    bool advertise = false;
    EventSink events;
    // The bounds of limits.hpp, which tests may tighten.
    std::chrono::milliseconds close_bound = limits::CLOSE_BOUND;
    // Hello deadline, and as long again for the Pair of a pairing phone.
    // Authenticated connections have no timeout; the system's TCP keep-alive
    // ends them when the phone vanishes.
    std::chrono::milliseconds hello_timeout = limits::HELLO_TIMEOUT;
    // Connections that have not proven their key: in all, per address, and
    // the bytes held for them in all, each way (admission.hpp).
    std::size_t max_unproven = limits::UNPROVEN_TOTAL;
    std::size_t max_unproven_per_address = limits::UNPROVEN_PER_ADDRESS;
    std::size_t max_unproven_queued_bytes = limits::UNPROVEN_QUEUED_BYTES_MAX;
    std::size_t max_unproven_arriving_bytes = limits::UNPROVEN_ARRIVING_BYTES_MAX;
};

class Server {
public:
    // Binds 0.0.0.0:port (IPv4; port 0 takes any free port), publishes the
    // service when `config.advertise` asks (a failure only leaves it
    // unpublished) and starts the accept task on `io`, whose threads then run
    // one task per connection. Returns at once, before any phone connects;
    // an open, bind or listen error is returned as is and nothing is left
    // running. `config.identity`, `config.session` and `config.events` must
    // be set; events are sent from `io`'s threads and never wait.
    static Result<std::unique_ptr<Server>, std::error_code> start(boost::asio::io_context& io,
                                                                  ServerConfig config);
    // Shutdown: stops accepting, then queues Close on every connection, then
    // withdraws the publication.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // Whether the service is published right now (a collision renames it).
    bool advertised() const;
    void broadcast(const core::Clip& clip);
    void disconnect(std::string_view fingerprint);
    const std::shared_ptr<Connections>& connections() const;

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::server
