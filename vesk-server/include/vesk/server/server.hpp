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

namespace boost::asio {
class io_context;
}

namespace vesk::server {

// The largest WebSocket message read before a phone's Hello has been accepted.
// A Hello holds two short Base64url keys and a name of at most
// core::MAX_PHONE_NAME_BYTES, under 6.3 KiB even with every byte escaped; the
// rest is room for keys a later phone may add.
inline constexpr std::size_t HELLO_MESSAGE_MAX = 32 * 1024;

// The largest message read from an authenticated phone: the sealed envelope of
// a clip of core::MAX_SYNC_BYTES with every byte written as a six-byte
// JSON escape, its envelope and the frame's 28 bytes, with room (docs/protocol.md).
inline constexpr std::size_t PHONE_MESSAGE_MAX = 6 * core::MAX_SYNC_BYTES + 4096;

struct ServerConfig {
    std::string name;  // handed to every PeerChannel, and the mDNS instance name
    std::shared_ptr<const core::Identity> identity;
    std::shared_ptr<core::Session> session;
    std::uint16_t port = 0;  // 0: any free port
    bool advertise = false;
    EventSink events;
    // How long our close frame waits for the phone's reply before the socket
    // is closed, whatever the phone keeps sending meanwhile.
    std::chrono::milliseconds close_bound{2000};
    // A connection that has not sent its Hello by then is closed (4400); one
    // admitted to pair has as long again for its Pair (4403 past it, and as
    // soon as its pairing token is gone). Together they hold at most
    // `max_awaiting_hello` places, of which `max_awaiting_per_address` for
    // one address; a newcomer past either limit drops the oldest such
    // connection (of that address first). Authenticated connections have no
    // timeout; the system's TCP keep-alive ends them when the phone vanishes.
    std::chrono::milliseconds hello_timeout{10000};
    std::size_t max_awaiting_hello = 256;
    std::size_t max_awaiting_per_address = 64;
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
