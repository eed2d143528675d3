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
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "await_queue.hpp"
#include "serve_socket.hpp"
#include "socket_options.hpp"
#include "vesk/core/overloaded.hpp"
#include "vesk/server/advertise.hpp"

namespace vesk::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

// The places of the connections that have not yet shown a key worth
// holding: awaiting their Hello, or their Pair. Each address gets a share;
// when an address or the whole is at its limit, the oldest waiting
// connection is dropped to make room, so that a flood ages itself out
// instead of keeping every newcomer, phones included, outside.
class WaitingPlaces {
public:
    WaitingPlaces(std::size_t total, std::size_t per_address)
        : total_(total), per_address_(per_address) {}

    // Takes a place for `id`; answers the eviction of the connection that
    // makes room, if one must (call it outside).
    std::function<void()> claim(ConnectionId id, std::uint32_t address,
                                std::function<void()> evict) {
        std::lock_guard lock(mutex_);
        std::function<void()> out;
        std::size_t same = 0;
        auto oldest_same = places_.end();
        for (auto it = places_.begin(); it != places_.end(); ++it) {
            if (it->second.address != address) continue;
            if (same++ == 0) oldest_same = it;
        }
        auto victim = places_.end();
        if (same >= per_address_)
            victim = oldest_same;
        else if (places_.size() >= total_)
            victim = places_.begin();
        if (victim != places_.end()) {
            out = std::move(victim->second.evict);
            places_.erase(victim);
        }
        places_.emplace(id, Place{address, std::move(evict)});
        return out;
    }

    void release(ConnectionId id) {
        std::lock_guard lock(mutex_);
        places_.erase(id);
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return places_.size();
    }

private:
    struct Place {
        std::uint32_t address;
        std::function<void()> evict;
    };
    const std::size_t total_, per_address_;
    mutable std::mutex mutex_;
    std::map<ConnectionId, Place> places_;  // ids grow with age
};

// What every task shares, read-only apart from the registry's own lock.
struct Shared {
    Shared(asio::io_context& io, ServerConfig config, std::shared_ptr<Connections> connections)
        : io(io),
          config(std::move(config)),
          connections(std::move(connections)),
          waiting(this->config.max_awaiting_hello, this->config.max_awaiting_per_address) {}
    asio::io_context& io;
    ServerConfig config;
    std::shared_ptr<Connections> connections;
    WaitingPlaces waiting;
};

// One place among the waiting connections, given back once.
class WaitingSlot {
public:
    WaitingSlot(std::shared_ptr<Shared> shared, ConnectionId id)
        : shared_(std::move(shared)), id_(id) {}
    WaitingSlot(WaitingSlot&& other) noexcept
        : shared_(std::exchange(other.shared_, nullptr)), id_(other.id_) {}
    WaitingSlot& operator=(WaitingSlot&&) = delete;
    ~WaitingSlot() { release(); }
    void release() {
        if (shared_) std::exchange(shared_, nullptr)->waiting.release(id_);
    }

private:
    std::shared_ptr<Shared> shared_;
    ConnectionId id_;
};

// Cancels one operation, again and again until it has ended: Beast's composed
// operations drop a cancellation that arrives while they are between two
// steps, and may then park waiting for a lock that nothing will release.
class Canceller : public std::enable_shared_from_this<Canceller> {
public:
    Canceller(const asio::any_io_executor& executor, std::chrono::milliseconds period,
              std::function<void()> on_fire = {})
        : timer_(executor), period_(period), on_fire_(std::move(on_fire)) {}

    asio::cancellation_slot slot() { return signal_.slot(); }

    // Cancels now (when `now`) and then every period until finish().
    void start(bool now) {
        if (done_) return;
        if (now) {
            if (on_fire_) on_fire_();
            signal_.emit(asio::cancellation_type::terminal);
        }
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
    std::function<void()> on_fire_;
    bool done_ = false;
};

// Closes the socket under a WebSocket (on the socket's own strand).
void drop_socket(const std::weak_ptr<Ws>& weak) {
    if (auto ws = weak.lock()) {
        beast::error_code ignored;
        beast::get_lowest_layer(*ws).close(ignored);
    }
}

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
// closed: a cancellation alone can be lost while the phone keeps sending
// data that the close reads through.
asio::awaitable<void> close_bounded(const std::shared_ptr<Ws>& ws, std::uint16_t code,
                                    std::chrono::milliseconds bound) {
    // The executor is awaited on its own: GCC 12 mishandles temporaries that
    // share a full expression with a co_await (a lambda's capture was
    // destroyed twice).
    const auto executor = co_await asio::this_coro::executor;
    std::function<void()> drop = [weak = std::weak_ptr<Ws>(ws)] { drop_socket(weak); };
    auto canceller = std::make_shared<Canceller>(executor, bound, std::move(drop));
    canceller->start(false);
    beast::error_code ec;
    co_await ws->async_close(websocket::close_reason(code),
                             asio::bind_cancellation_slot(
                                 canceller->slot(), asio::redirect_error(asio::use_awaitable, ec)));
    canceller->finish();
}

// Carries out one connection's actions in order; false when the connection
// has ended (a Close, or a failed send).
asio::awaitable<bool> carry_out(Shared& shared, ConnectionId id, const std::shared_ptr<Ws>& wsp,
                                core::PeerChannel& peer, core::PeerActions actions) {
    Ws& ws = *wsp;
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
            co_await close_bounded(wsp, close->code, shared.config.close_bound);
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

// Closes a connection that has not sent what it owes in time: its Hello (and
// during the WebSocket handshake, by dropping the socket), or, once admitted
// to pair, its Pair. Re-armed for each; a firing of an earlier round is
// ignored.
struct Deadline {
    explicit Deadline(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::shared_ptr<ConnectionQueue> queue;  // set once the handshake is done
    std::weak_ptr<Ws> ws;
    std::uint64_t round = 0;
    bool expired = false;
    bool told = false;  // the task has taken the Ended this deadline queued
    int stale = 0;      // Ends of earlier rounds still queued, to be ignored

    void arm(std::chrono::milliseconds after, const std::shared_ptr<Deadline>& self) {
        const std::uint64_t mine = ++round;
        if (expired && !told) ++stale;
        expired = told = false;
        timer.expires_after(after);
        timer.async_wait([self, mine](beast::error_code ec) {
            if (ec || self->round != mine) return;
            self->expired = true;
            if (self->queue)
                self->queue->push(incoming::Ended{});
            else
                drop_socket(self->ws);
        });
    }
    void cancel() {
        ++round;
        timer.cancel();
    }
};

constexpr std::size_t REQUEST_HEADER_MAX = 8 * 1024;

// Reads the upgrade request's header and not a byte more: a phone may send
// its Hello right behind the request, and those bytes belong to the
// WebSocket. Peeks, then takes exactly up to the blank line. `too_large` is
// set past REQUEST_HEADER_MAX.
asio::awaitable<std::optional<http::request<http::empty_body>>> read_request(tcp::socket& socket,
                                                                             bool& too_large) {
    std::string head;
    std::array<char, 4096> chunk;
    for (;;) {
        beast::error_code ec;
        co_await socket.async_wait(tcp::socket::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        const std::size_t n = socket.receive(asio::buffer(chunk), tcp::socket::message_peek, ec);
        if (ec || n == 0) co_return std::nullopt;
        const std::size_t old = head.size();
        head.append(chunk.data(), n);
        const std::size_t end = head.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
        const std::size_t take = end == std::string::npos ? n : end + 4 - old;
        head.resize(old + take);
        if (socket.receive(asio::buffer(chunk.data(), take), 0, ec) != take || ec)
            co_return std::nullopt;
        if (head.size() > REQUEST_HEADER_MAX) {
            too_large = true;
            co_return std::nullopt;
        }
        if (end != std::string::npos) break;
    }
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(REQUEST_HEADER_MAX));
    parser.eager(false);
    beast::error_code ec;
    parser.put(asio::buffer(head), ec);
    if (ec || !parser.is_header_done()) co_return std::nullopt;
    co_return parser.release();
}

// Answers a refused upgrade request and ends the connection. Our side is
// shut first and what the client still sends is read away (within the
// connection's deadline), so that it gets the answer rather than a reset.
asio::awaitable<void> refuse_request(tcp::socket& socket, http::status status) {
    http::response<http::empty_body> response{status, 11};
    response.set(http::field::connection, "close");
    response.content_length(0);
    beast::error_code ec;
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink;
    for (std::size_t drained = 0; !ec && drained < 256 * 1024;)
        drained += co_await socket.async_read_some(asio::buffer(sink),
                                                   asio::redirect_error(asio::use_awaitable, ec));
}

// A browser page may open a WebSocket to any address it likes, and tells its
// own origin; a phone sends none. Only a page of this very host and port is
// let through, as it could only come from here.
bool origin_allowed(const http::request<http::empty_body>& request, const tcp::socket& socket) {
    auto origin = request.find(http::field::origin);
    if (origin == request.end()) return true;
    beast::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return false;
    return origin->value() ==
           "http://" + local.address().to_string() + ":" + std::to_string(local.port());
}

asio::awaitable<void> serve_connection(std::shared_ptr<Shared> shared, std::shared_ptr<Ws> ws,
                                       std::shared_ptr<Deadline> deadline, ConnectionId id,
                                       WaitingSlot slot) {
    beast::error_code ec;
    {
        bool too_large = false;
        auto request = co_await read_request(ws->next_layer(), too_large);
        if (deadline->expired) co_return;
        if (!request || !origin_allowed(*request, ws->next_layer())) {
            if (too_large || request)
                co_await refuse_request(ws->next_layer(),
                                        too_large ? http::status::request_header_fields_too_large
                                                  : http::status::forbidden);
            deadline->cancel();
            co_return;
        }
        co_await ws->async_accept(*request, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || deadline->expired) {
        deadline->cancel();
        co_return;
    }
    const auto strand = ws->get_executor();
    // Hold no executor: the registry may outlive the io_context at shutdown.
    OutboundReceiver receiver = shared->connections->register_connection(
        id,
        [weak = std::weak_ptr<Ws>(ws)] {
            if (auto live = weak.lock())
                asio::post(live->get_executor(), [weak] { drop_socket(weak); });
        },
        [weak = std::weak_ptr<Ws>(ws), bound = shared->config.close_bound] {
            auto live = weak.lock();
            if (!live) return;
            auto timer = std::make_shared<asio::steady_timer>(live->get_executor(), bound);
            timer->async_wait([timer, weak](beast::error_code) { drop_socket(weak); });
        });
    auto queue = receiver.queue();
    auto control = receiver.control();
    deadline->queue = queue;
    core::PeerChannel peer(shared->config.name, shared->config.identity, shared->config.session);
    auto stop_reader = std::make_shared<Canceller>(strand, shared->config.close_bound);
    auto gate = std::make_shared<ReadGate>(strand);
    asio::co_spawn(strand, read_loop(ws, queue, gate, stop_reader),
                   asio::bind_cancellation_slot(stop_reader->slot(), asio::detached));

    bool said_hello = false;
    bool authenticated = false;
    for (bool open = true; open;) {
        ConnectionInput input = co_await detail::next(*queue);
        core::PeerActions actions;
        bool from_phone = false;
        bool binary_from_phone = false;
        const bool was_pairing = peer.state() == core::PeerChannel::State::Pairing;
        std::uint64_t generation = 0;
        std::visit(core::Overloaded{
                       [&](Outbound& command) {
                           if (auto* send = std::get_if<outbound::Send>(&command)) {
                               const std::size_t size = send->envelope->size();
                               control->queued_bytes -= size;
                               --control->queued_messages;
                               // The bound of an unproven connection counts
                               // what the kernel still holds for it too.
                               const bool bounded = authenticated && !control->proven;
                               const std::size_t in_kernel =
                                   bounded
                                       ? detail::unacknowledged_bytes(static_cast<std::uintptr_t>(
                                             ws->next_layer().native_handle()))
                                       : 0;
                               control->kernel_bytes = in_kernel;
                               if (in_kernel > 0 &&
                                   in_kernel + control->queued_bytes + size > UNPROVEN_QUEUE_MAX) {
                                   control->dropped = true;
                                   open = false;
                               } else {
                                   actions = peer.send_envelope(*send->envelope);
                               }
                           } else if (const auto& close = std::get<outbound::Close>(command);
                                      !close.only_while_pairing || was_pairing) {
                               actions = {core::action::Close{close.code}};
                           }
                       },
                       [&](incoming::Text& text) {
                           if (!said_hello)
                               generation = shared->config.session->pairing_generation();
                           actions = peer.on_text(text.text);
                           from_phone = true;
                       },
                       [&](incoming::Binary& binary) {
                           if (was_pairing) {
                               // Its one Pair: it succeeds or closes; no
                               // deadline or token watch is needed after it.
                               deadline->cancel();
                               shared->connections->set_pairing(id, std::nullopt);
                           }
                           actions = peer.on_binary(binary.bytes);
                           from_phone = binary_from_phone = true;
                       },
                       [&](incoming::Ended&) {
                           // One Ended may be the deadline's. A silent phone
                           // past it still hears why; a message that was
                           // queued just before it goes on.
                           if (deadline->stale > 0) {
                               --deadline->stale;  // the Hello beat it
                           } else if (deadline->expired && !std::exchange(deadline->told, true)) {
                               if (!said_hello)
                                   actions = {core::action::Close{core::CLOSE_PROTOCOL_ERROR}};
                               else if (was_pairing)
                                   actions = {core::action::Close{core::CLOSE_NOT_TRUSTED}};
                           } else {
                               open = false;
                           }
                       },
                       [&](incoming::SendersGone&) { open = false; },
                   },
                   input);
        if (from_phone && !said_hello) {
            said_hello = true;
            deadline->cancel();
            if (peer.state() == core::PeerChannel::State::Pairing) {
                // Admitted to pair: it owes its Pair within the same time,
                // and can no longer succeed once this token is gone.
                deadline->arm(shared->config.hello_timeout, deadline);
                shared->connections->set_pairing(id, generation);
                if (generation != shared->config.session->pairing_generation())
                    shared->connections->close_stale_pairing(
                        shared->config.session->pairing_generation());
            }
        }
        if (open && !actions.empty())
            open = co_await carry_out(*shared, id, ws, peer, std::move(actions));
        if (open && !authenticated && peer.device()) {
            authenticated = true;
            slot.release();
            ws->read_message_max(PHONE_MESSAGE_MAX);
        }
        // Whatever a binary message from an authenticated phone answered,
        // short of a close, its frame opened: the phone holds its key.
        if (open && binary_from_phone && peer.device()) control->proven = true;
        if (open && from_phone) gate->open();
    }

    deadline->cancel();
    deadline->queue.reset();
    shared->connections->unregister(id, shared->config.events);
    // Dropping the socket ends a read waiting on it; a read that an abandoned
    // close left waiting inside the WebSocket layer needs the cancellation.
    // No close frame here.
    beast::get_lowest_layer(*ws).close(ec);
    stop_reader->start(true);
}

// Starts the task of one accepted socket, in one of the waiting places.
void start_connection(const std::shared_ptr<Shared>& shared, tcp::socket socket, ConnectionId id,
                      std::uint32_t address) {
    auto ws = std::make_shared<Ws>(std::move(socket));
    ws->auto_fragment(false);
    // Checked on each frame header, before any of its payload is read; a
    // message over the limit is answered with 1009.
    ws->read_message_max(HELLO_MESSAGE_MAX);
    const auto strand = ws->get_executor();
    auto deadline = std::make_shared<Deadline>(strand);
    deadline->ws = ws;
    deadline->arm(shared->config.hello_timeout, deadline);
    // Made room for a newer one: dropped, with no close frame, so that its
    // descriptor is free at once. Holds no executor, like the registry's drop.
    auto evict = [weak = std::weak_ptr<Deadline>(deadline)] {
        auto live = weak.lock();
        if (!live) return;
        asio::post(live->timer.get_executor(), [weak] {
            auto d = weak.lock();
            if (!d) return;
            d->cancel();
            d->expired = d->told = true;
            drop_socket(d->ws);
        });
    };
    if (auto make_room = shared->waiting.claim(id, address, std::move(evict))) make_room();
    asio::co_spawn(strand, serve_connection(shared, ws, deadline, id, WaitingSlot(shared, id)),
                   asio::detached);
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
        const auto peer = socket.remote_endpoint(ec);
        if (ec) {
            socket.close(ec);  // already gone
            continue;
        }
        const std::uint32_t address = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
        // Small sealed frames (pongs, short clips) should not wait for Nagle.
        socket.set_option(tcp::no_delay(true), ec);
        detail::enable_keepalive(static_cast<std::uintptr_t>(socket.native_handle()));
        start_connection(shared, std::move(socket), id, address);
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
    start_connection(shared, std::move(socket), id, 0);
}

struct Server::Impl {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<Advertisement> advertisement;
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
    impl->shared = std::make_shared<Shared>(io, std::move(config), std::make_shared<Connections>());
    impl->acceptor = acceptor;
    // A connection admitted to pair under a token that is gone can never
    // succeed: it hears so at once rather than at its deadline.
    impl->pairing_watch = std::make_shared<const core::Session::PairingWatch>(
        [connections = std::weak_ptr<Connections>(impl->shared->connections),
         session = std::weak_ptr<core::Session>(impl->shared->config.session)] {
            auto c = connections.lock();
            auto s = session.lock();
            if (c && s) c->close_stale_pairing(s->pairing_generation());
        });
    impl->shared->config.session->watch_pairing(impl->pairing_watch);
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
