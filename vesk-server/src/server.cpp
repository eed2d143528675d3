// The accept loop and the Server: binding, the accept task, the pairing
// watch, and what the Server does for the desktop (broadcast, disconnect,
// shutdown). One connection's life is in connection.cpp.

#include "vesk/server/server.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "connection.hpp"
#include "serve_socket.hpp"
#include "socket_options.hpp"
#include "vesk/server/advertise.hpp"

namespace vesk::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::Shared;

std::shared_ptr<Shared> make_shared_state(asio::io_context& io, ServerConfig config,
                                          std::shared_ptr<Connections> connections) {
    auto admission = std::make_shared<Admission>(
        Admission::Bounds{config.max_unproven_per_address, config.max_unproven,
                          config.max_unproven_queued_bytes, config.max_unproven_arriving_bytes});
    if (!connections) {
        // Bytes queued for an unproven connection count against the bound;
        // those that lose their place are dropped.
        connections = std::make_shared<Connections>(
            [weak = std::weak_ptr<Admission>(admission)](ConnectionId id, std::size_t bytes) {
                if (auto admission = weak.lock())
                    for (auto& drop : admission->queued(id, bytes)) drop();
            });
    }
    return std::make_shared<Shared>(io, std::move(config), std::move(connections),
                                    std::move(admission));
}

// Accepts one socket: its options, its id (drawn even when it fails, so that
// ids of failed sockets are never registered), its admission and its task.
void accepted(const std::shared_ptr<Shared>& shared, tcp::socket socket, ConnectionId id) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;  // already gone; the socket closes here
    // Small sealed frames (pongs, short clips) should not wait for Nagle.
    socket.set_option(tcp::no_delay(true), ec);
    detail::enable_keepalive(static_cast<std::uintptr_t>(socket.native_handle()));
    detail::start_connection(shared, std::move(socket), id, detail::address_of(peer.address()));
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared,
                                  std::shared_ptr<tcp::acceptor> acceptor) {
    ConnectionId next_id = 0;
    asio::steady_timer pause(acceptor->get_executor());
    for (;;) {
        bool retry = false;
        try {
            tcp::socket socket(asio::make_strand(shared->io));
            boost::system::error_code ec;
            co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
                // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS,
                // ENOMEM): the waiting phone stays in the backlog.
                retry = true;
            } else {
                accepted(shared, std::move(socket), next_id++);
            }
        } catch (const std::exception&) {
            // Whatever failed (an allocation, most likely) failed for this
            // socket alone; the loop goes on accepting.
            retry = true;
        }
        if (retry) {
            boost::system::error_code ec;
            pause.expires_after(limits::ACCEPT_RETRY);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
}

// The door through which a thread outside the io_context (the user interface,
// when the pairing token changes) hands it work: posted while the Server
// lives, closed by its destructor, which runs before the io_context goes.
struct ForeignDoor {
    std::mutex mutex;
    asio::io_context* io;
    template <class F>
    void post(F work) {
        std::lock_guard lock(mutex);
        if (io) asio::post(*io, std::move(work));
    }
    void close() {
        std::lock_guard lock(mutex);
        io = nullptr;
    }
};

}  // namespace

void detail::serve_socket(asio::io_context& io, ServerConfig config,
                          std::shared_ptr<Connections> connections, int fd, ConnectionId id) {
    auto shared = make_shared_state(io, std::move(config), std::move(connections));
    tcp::socket socket(asio::make_strand(io));
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
#ifdef _WIN32
        ::closesocket(static_cast<SOCKET>(fd));
#else
        ::close(fd);
#endif
        return;
    }
    start_connection(shared, std::move(socket), id, Admission::Address{});
}

struct Server::Impl {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<Advertisement> advertisement;
    std::shared_ptr<ForeignDoor> door;
    std::shared_ptr<const core::Session::PairingWatch> pairing_watch;
    std::uint16_t port = 0;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>, std::error_code> Server::start(asio::io_context& io,
                                                               ServerConfig config) {
    using R = Result<std::unique_ptr<Server>, std::error_code>;
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(io));
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), config.port);
    acceptor->open(endpoint.protocol(), ec);
    // Lets a restarted desktop take its port back from TIME_WAIT; on Linux it
    // does not let two listeners share a port. On Windows it would (a taken
    // port would go unnoticed), and a plain bind there already passes
    // TIME_WAIT.
#ifndef _WIN32
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint local;
    if (!ec) local = acceptor->local_endpoint(ec);
    if (ec) return R::failure(std::error_code(ec));

    auto impl = std::make_unique<Impl>();
    impl->port = local.port();
    if (config.advertise) {
        auto ad = advertise(config.name, *config.identity, impl->port);
        if (ad) impl->advertisement = std::move(*ad);
    }
    impl->shared = make_shared_state(io, std::move(config), nullptr);
    impl->shared->addresses = detail::AddressWatch::start(io);
    impl->acceptor = acceptor;
    // A connection admitted to pair under a token that is gone can never
    // succeed: it hears so at once rather than at its deadline. The token
    // changes on the user interface's thread; the queues are pushed from
    // the io_context's own threads, which keep it alive while they push.
    impl->door = std::make_shared<ForeignDoor>();
    impl->door->io = &io;
    impl->pairing_watch = std::make_shared<const core::Session::PairingWatch>(
        [door = impl->door, connections = std::weak_ptr<Connections>(impl->shared->connections),
         session = std::weak_ptr<core::Session>(impl->shared->config.session)] {
            door->post([connections, session] {
                auto c = connections.lock();
                auto s = session.lock();
                if (c && s) c->close_stale_pairing(s->pairing_generation());
            });
        });
    impl->shared->config.session->watch_pairing(impl->pairing_watch);
    asio::co_spawn(acceptor->get_executor(), accept_loop(impl->shared, acceptor), asio::detached);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
    impl_->door->close();
    // The acceptor belongs to its strand; closing it there ends the accept task.
    auto acceptor = impl_->acceptor;
    asio::post(acceptor->get_executor(), [acceptor] {
        boost::system::error_code ec;
        acceptor->close(ec);
    });
    impl_->shared->addresses->stop();
    impl_->shared->connections->close_all();
    impl_->advertisement.reset();
}

std::uint16_t Server::port() const { return impl_->port; }
bool Server::advertised() const {
    return impl_->advertisement != nullptr && impl_->advertisement->published();
}
void Server::broadcast(const core::Clip& clip) { impl_->shared->connections->broadcast(clip); }
void Server::disconnect(std::string_view fingerprint) {
    impl_->shared->connections->disconnect(fingerprint);
}
const std::shared_ptr<Connections>& Server::connections() const {
    return impl_->shared->connections;
}

}  // namespace vesk::server
