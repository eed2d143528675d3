#pragma once

// One connection task on a socket that is already connected, exactly as the
// accept task runs it for an accepted one: the WebSocket handshake, the
// registration in `connections` and the PeerChannel loop. Lets a connection
// be fed from memory (one end of a socket pair), which is how it is fuzzed.

#include <memory>

#include "vesk/server/connections.hpp"
#include "vesk/server/server.hpp"

namespace vesk::server::detail {

// Takes ownership of `fd` (closed on failure too). Returns at once; the task
// runs on `io`.
void serve_socket(boost::asio::io_context& io, ServerConfig config,
                  std::shared_ptr<Connections> connections, int fd, ConnectionId id);

}  // namespace vesk::server::detail
