#pragma once

// One connection's life, from the accepted socket to its end: the upgrade,
// the registration, the PeerChannel loop and what each input asks for.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "address_watch.hpp"
#include "admission.hpp"
#include "vesk/server/connections.hpp"
#include "vesk/server/server.hpp"

namespace vesk::server::detail {

// What every task of one Server shares, read-only apart from the locks of
// the registry and the admission.
struct Shared {
    Shared(boost::asio::io_context& io, ServerConfig config,
           std::shared_ptr<Connections> connections, std::shared_ptr<Admission> admission)
        : io(io),
          config(std::move(config)),
          connections(std::move(connections)),
          admission(std::move(admission)) {}
    boost::asio::io_context& io;
    ServerConfig config;
    std::shared_ptr<Connections> connections;
    std::shared_ptr<Admission> admission;
    // Set by a listening Server: ends connections whose local address went.
    std::shared_ptr<AddressWatch> addresses;
};

Admission::Address address_of(const boost::asio::ip::address& address);

// Admits an accepted socket from `address` (which may drop another unproven
// connection to make room) and starts its task on the socket's strand.
void start_connection(const std::shared_ptr<Shared>& shared, boost::asio::ip::tcp::socket socket,
                      ConnectionId id, const Admission::Address& address);

}  // namespace vesk::server::detail
