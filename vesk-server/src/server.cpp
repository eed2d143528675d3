// The listener and the connection loop. The only translation unit with Beast.

#include "vesk/server/server.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "await_queue.hpp"
#include "serve_socket.hpp"
#include "vesk/core/overloaded.hpp"
#include "vesk/server/advertise.hpp"

namespace vesk::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

// What every task shares, read-only apart from the registry's own lock.
struct Shared {
    Shared(asio::io_context& io, ServerConfig config, std::shared_ptr<Connections> connections)
        : io(io), config(std::move(config)), connections(std::move(connections)) {}
    asio::io_context& io;
    ServerConfig config;
    std::shared_ptr<Connections> connections;
    // Connections accepted that have not sent their first message yet.
    std::atomic<std::size_t> awaiting_hello{0};
};

// One place among the connections awaiting their Hello, given back once.
class HelloSlot {
public:
    explicit HelloSlot(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
        ++shared_->awaiting_hello;
    }
    HelloSlot(HelloSlot&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
    HelloSlot& operator=(HelloSlot&&) = delete;
    ~HelloSlot() { release(); }
    void release() {
        if (shared_) --std::exchange(shared_, nullptr)->awaiting_hello;
    }

private:
    std::shared_ptr<Shared> shared_;
};

// Cancels one operation, again and again until it has ended: Beast's composed
// operations drop a cancellation that arrives while they are between two
// steps, and may then park waiting for a lock that nothing will release.
class Canceller : public std::enable_shared_from_this<Canceller> {
public:
    Canceller(const asio::any_io_executor& executor, std::chrono::milliseconds period)
        : timer_(executor), period_(period) {}

    asio::cancellation_slot slot() { return signal_.slot(); }

    // Cancels now (when `now`) and then every period until finish().
    void start(bool now) {
        if (done_) return;
        if (now) signal_.emit(asio::cancellation_type::terminal);
        timer_.expires_after(period_);
        timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
            if (!ec && !self->done_) self->start(true);
        });
    }

    void finish() {
        done_ = true;
        timer_.cancel();
    }

private:
    asio::steady_timer timer_;
    asio::cancellation_signal signal_;
    std::chrono::milliseconds period_;
    bool done_ = false;
};

constexpr std::size_t READ_STEP = 64 * 1024;

// Lets the reader go on to the next message once the connection task has
// dealt with the last one, so that a phone is held back by TCP flow control
// rather than by our memory. Both sides run on the connection's strand.
class ReadGate {
public:
    explicit ReadGate(const asio::any_io_executor& executor)
        : timer_(executor, asio::steady_timer::time_point::max()) {}

    void open() {
        open_ = true;
        timer_.cancel();
    }

    // True once open() was called; false when the wait was cancelled.
    asio::awaitable<bool> wait() {
        while (!open_) {
            beast::error_code ec;
            co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!open_) co_return false;
        }
        open_ = false;
        co_return true;
    }

private:
    asio::steady_timer timer_;
    bool open_ = false;
};

// Reads messages until the stream ends and queues them for the connection
// task, one at a time. Beast answers pings and pongs inside async_read without
// returning. `stop` cancels the reader once the task has ended; holding it
// keeps its signal alive for as long as a read of this loop may be registered
// with it.
asio::awaitable<void> read_loop(std::shared_ptr<Ws> ws, std::shared_ptr<ConnectionQueue> queue,
                                std::shared_ptr<ReadGate> gate, std::shared_ptr<Canceller> stop) {
    beast::flat_buffer buffer;
    for (;;) {
        beast::error_code ec;
        // In steps, so that the buffer grows with what has arrived rather
        // than with what a frame header announces.
        do {
            co_await ws->async_read_some(buffer, READ_STEP,
                                         asio::redirect_error(asio::use_awaitable, ec));
        } while (!ec && !ws->is_message_done());
        if (ec) {
            // A message over the limit has already been answered with 1009.
            queue->push(incoming::Ended{});
            stop->finish();
            co_return;
        }
        bool accepted;
        if (ws->got_text()) {
            accepted = queue->push(incoming::Text{beast::buffers_to_string(buffer.data())});
        } else {
            auto data = buffer.data();
            const auto* p = static_cast<const std::uint8_t*>(data.data());
            accepted = queue->push(incoming::Binary{std::vector<std::uint8_t>(p, p + data.size())});
        }
        buffer.consume(buffer.size());
        // An idle connection should not keep the buffer of its largest clip.
        if (buffer.capacity() > 65536) buffer.shrink_to_fit();
        if (!accepted || !co_await gate->wait()) {
            stop->finish();
            co_return;
        }
    }
}

// Sends our close frame and waits, within `bound`, for the closing handshake.
// Beast's close waits for the phone's reply, and it can also stall for good
// when the reader meets a framing error while our close holds the write side
// (each then waits for the other's lock); past the bound the close is
// cancelled, which drops the socket.
asio::awaitable<void> close_bounded(Ws& ws, std::uint16_t code, std::chrono::milliseconds bound) {
    auto canceller = std::make_shared<Canceller>(co_await asio::this_coro::executor, bound);
    canceller->start(false);
    beast::error_code ec;
    co_await ws.async_close(websocket::close_reason(code),
                            asio::bind_cancellation_slot(
                                canceller->slot(), asio::redirect_error(asio::use_awaitable, ec)));
    canceller->finish();
}

// Carries out one connection's actions in order; false when the connection
// has ended (a Close, or a failed send).
asio::awaitable<bool> carry_out(Shared& shared, ConnectionId id, Ws& ws, core::PeerChannel& peer,
                                core::PeerActions actions) {
    for (auto& action : actions) {
        beast::error_code ec;
        if (auto* text = std::get_if<core::action::SendText>(&action)) {
            ws.text(true);
            co_await ws.async_write(asio::buffer(text->text),
                                    asio::redirect_error(asio::use_awaitable, ec));
        } else if (auto* binary = std::get_if<core::action::SendBinary>(&action)) {
            ws.binary(true);
            co_await ws.async_write(asio::buffer(binary->bytes),
                                    asio::redirect_error(asio::use_awaitable, ec));
        } else if (auto* close = std::get_if<core::action::Close>(&action)) {
            co_await close_bounded(ws, close->code, shared.config.close_bound);
            co_return false;
        } else if (auto* paired = std::get_if<core::action::Paired>(&action)) {
            if (shared.config.events) shared.config.events(event::Paired{paired->device});
            shared.connections->set_device(id, paired->device, shared.config.events);
        } else if (auto* authenticated = std::get_if<core::action::Authenticated>(&action)) {
            shared.connections->set_device(id, authenticated->device, shared.config.events);
        } else if (auto* clip = std::get_if<core::action::ClipReceived>(&action)) {
            if (auto from = peer.device(); from && shared.config.events)
                shared.config.events(event::Clip{std::move(clip->clip), std::move(*from)});
        }
        if (ec) co_return false;
    }
    co_return true;
}

// Closes a connection that has not sent its first message in time: during
// the WebSocket handshake by dropping the socket, later by telling the task.
struct HelloDeadline {
    explicit HelloDeadline(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::shared_ptr<ConnectionQueue> queue;  // set once the handshake is done
    bool expired = false;
    bool told = false;  // the task has taken the Ended this deadline queued
};

asio::awaitable<void> serve_connection(std::shared_ptr<Shared> shared, tcp::socket socket,
                                       ConnectionId id, HelloSlot slot) {
    auto ws = std::make_shared<Ws>(std::move(socket));
    ws->auto_fragment(false);
    // Checked on each frame header, before any of its payload is read; a
    // message over the limit is answered with 1009.
    ws->read_message_max(HELLO_MESSAGE_MAX);
    auto deadline = std::make_shared<HelloDeadline>(ws->get_executor());
    deadline->timer.expires_after(shared->config.hello_timeout);
    deadline->timer.async_wait([deadline, weak = std::weak_ptr<Ws>(ws)](beast::error_code ec) {
        if (ec) return;
        deadline->expired = true;
        if (deadline->queue) {
            deadline->queue->push(incoming::Ended{});
        } else if (auto live = weak.lock()) {
            beast::error_code ignored;
            beast::get_lowest_layer(*live).close(ignored);
        }
    });

    beast::error_code ec;
    co_await ws->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || deadline->expired) {
        deadline->timer.cancel();
        co_return;
    }
    OutboundReceiver receiver = shared->connections->register_connection(id);
    auto queue = receiver.queue();
    deadline->queue = queue;
    core::PeerChannel peer(shared->config.name, shared->config.identity, shared->config.session);
    auto stop_reader = std::make_shared<Canceller>(ws->get_executor(), shared->config.close_bound);
    auto gate = std::make_shared<ReadGate>(ws->get_executor());
    asio::co_spawn(ws->get_executor(), read_loop(ws, queue, gate, stop_reader),
                   asio::bind_cancellation_slot(stop_reader->slot(), asio::detached));

    bool said_hello = false;
    bool authenticated = false;
    for (bool open = true; open;) {
        ConnectionInput input = co_await detail::next(*queue);
        core::PeerActions actions;
        bool from_phone = false;
        std::visit(core::Overloaded{
                       [&](Outbound& command) {
                           if (auto* send = std::get_if<outbound::Send>(&command))
                               actions = peer.send_envelope(*send->envelope);
                           else
                               actions = {core::action::Close{core::CLOSE_NOT_TRUSTED}};
                       },
                       [&](incoming::Text& text) {
                           actions = peer.on_text(text.text);
                           from_phone = true;
                       },
                       [&](incoming::Binary& binary) {
                           actions = peer.on_binary(binary.bytes);
                           from_phone = true;
                       },
                       [&](incoming::Ended&) {
                           // One Ended may be the deadline's. A silent phone
                           // past it still hears why; a Hello that was queued
                           // just before it goes on.
                           if (deadline->expired && !std::exchange(deadline->told, true)) {
                               if (!said_hello)
                                   actions = {core::action::Close{core::CLOSE_PROTOCOL_ERROR}};
                           } else {
                               open = false;
                           }
                       },
                       [&](incoming::SendersGone&) { open = false; },
                   },
                   input);
        if (from_phone && !said_hello) {
            said_hello = true;
            deadline->timer.cancel();
            slot.release();
        }
        if (open && !actions.empty())
            open = co_await carry_out(*shared, id, *ws, peer, std::move(actions));
        if (open && !authenticated && peer.device()) {
            authenticated = true;
            ws->read_message_max(PHONE_MESSAGE_MAX);
        }
        if (open && from_phone) gate->open();
    }

    deadline->timer.cancel();
    deadline->queue.reset();
    shared->connections->unregister(id, shared->config.events);
    // Dropping the socket ends a read waiting on it; a read that an abandoned
    // close left waiting inside the WebSocket layer needs the cancellation.
    // No close frame here.
    beast::get_lowest_layer(*ws).close(ec);
    stop_reader->start(true);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared,
                                  std::shared_ptr<tcp::acceptor> acceptor) {
    ConnectionId next_id = 0;
    asio::steady_timer pause(acceptor->get_executor());
    for (;;) {
        tcp::socket socket(asio::make_strand(shared->io));
        beast::error_code ec;
        co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM):
            // the waiting phone stays in the backlog; try again shortly.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        ConnectionId id = next_id++;
        if (shared->awaiting_hello.load() >= shared->config.max_awaiting_hello) {
            socket.close(ec);  // refused at once: too many have not said Hello
            continue;
        }
        // Small sealed frames (pongs, short clips) should not wait for Nagle.
        socket.set_option(tcp::no_delay(true), ec);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(shared, std::move(socket), id, HelloSlot(shared)),
                       asio::detached);
    }
}

}  // namespace

void detail::serve_socket(asio::io_context& io, ServerConfig config,
                          std::shared_ptr<Connections> connections, int fd, ConnectionId id) {
    auto shared = std::make_shared<Shared>(io, std::move(config), std::move(connections));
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
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(shared, std::move(socket), id, HelloSlot(shared)),
                   asio::detached);
}

struct Server::Impl {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<Advertisement> advertisement;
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
    impl->shared = std::make_shared<Shared>(io, std::move(config), std::make_shared<Connections>());
    impl->acceptor = acceptor;
    asio::co_spawn(acceptor->get_executor(), accept_loop(impl->shared, acceptor), asio::detached);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
    // The acceptor belongs to its strand; closing it there ends the accept task.
    auto acceptor = impl_->acceptor;
    asio::post(acceptor->get_executor(), [acceptor] {
        boost::system::error_code ec;
        acceptor->close(ec);
    });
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
