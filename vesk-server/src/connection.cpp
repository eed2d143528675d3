#include "connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "await_queue.hpp"
#include "socket_options.hpp"
#include "upgrade.hpp"
#include "vesk/core/overloaded.hpp"
#include "vesk/server/limits.hpp"
#include "websocket.hpp"

namespace vesk::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Admission::Address address_of(const asio::ip::address& address) {
    if (address.is_v4())
        return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    return address.to_v6().to_bytes();
}

namespace {

// The strand-side state of one connection that outlives nothing but its
// task: the deadline of what the peer owes (its Hello, or once admitted to
// pair, its Pair), and whether it has proven its key. Closes the connection
// when the deadline passes (during the upgrade, by dropping the socket).
// Re-armed for each; a firing of an earlier round is ignored. Once the peer
// has sent its close frame, the same timer is the close bound: the socket is
// dropped when it passes, whatever the peer does with its end of TCP.
struct Deadline {
    explicit Deadline(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::shared_ptr<ConnectionQueue> queue;  // set once the upgrade is done
    std::weak_ptr<Ws> ws;
    std::uint64_t round = 0;
    bool expired = false;
    bool told = false;     // the task has taken the Ended this deadline queued
    int stale = 0;         // Ends of earlier rounds still queued, to be ignored
    bool proven = false;   // a sealed frame of the peer has opened
    bool closing = false;  // the close bound runs; nothing re-arms or cancels it

    void arm(std::chrono::milliseconds after, const std::shared_ptr<Deadline>& self) {
        if (closing) return;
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
        if (closing) return;
        ++round;
        timer.cancel();
    }
    // The peer's close frame has arrived (called inside the read, on the
    // strand): our answer and its end of TCP get `bound`, then the socket is
    // dropped, which ends the read that waits for them.
    void close_bound(std::chrono::milliseconds bound, const std::shared_ptr<Deadline>& self) {
        if (closing) return;
        closing = true;
        const std::uint64_t mine = ++round;
        timer.expires_after(bound);
        timer.async_wait([self, mine](beast::error_code ec) {
            if (!ec && self->round == mine) drop_socket(self->ws);
        });
    }
    // The task has ended and closed the socket.
    void stop() {
        ++round;
        timer.cancel();
        queue.reset();
    }
    // Lost its place among the unproven: dropped without a close frame, so
    // that its descriptor is free at once. A connection that proved its key
    // after the admission chose it, but before this landed, is kept.
    void lose_place() {
        if (proven) return;
        cancel();
        expired = told = true;
        // One that is closing has had our answer to its close frame: the
        // socket is closed plainly, so that its peer gets that answer. Any
        // other is reset.
        drop_socket(ws, !closing);
    }
};

// Counts, on the connection's strand, what the kernel's send queue holds
// for an unproven connection, until it has drained: a copy that stops
// reading parks megabytes there, and a phone that reads gives its room back.
struct KernelWatch : std::enable_shared_from_this<KernelWatch> {
    KernelWatch(const asio::any_io_executor& executor, std::weak_ptr<Ws> ws,
                std::weak_ptr<Admission> admission, ConnectionId id)
        : timer(executor), ws(std::move(ws)), admission(std::move(admission)), id(id) {}
    asio::steady_timer timer;
    std::weak_ptr<Ws> ws;
    std::weak_ptr<Admission> admission;
    const ConnectionId id;
    bool running = false;
    bool stopped = false;

    void start() {
        if (running || stopped) return;
        running = true;
        schedule();
    }
    void stop() {
        stopped = true;
        timer.cancel();
    }

private:
    void schedule() {
        timer.expires_after(limits::UNPROVEN_ROOM_POLL);
        timer.async_wait([self = shared_from_this()](beast::error_code ec) { self->tick(ec); });
    }
    void tick(beast::error_code ec) {
        running = false;
        auto live = ws.lock();
        auto counts = admission.lock();
        if (ec || stopped || !live || !counts || !beast::get_lowest_layer(*live).is_open()) return;
        const auto native =
            static_cast<std::uintptr_t>(beast::get_lowest_layer(*live).native_handle());
        for (auto& drop : counts->in_kernel(id, unacknowledged_bytes(native),
                                            Admission::Clock::now(), acknowledged_bytes(native)))
            drop();
        if (!counts->holds(id) || counts->own_bytes(id) == 0) return;
        running = true;
        schedule();
    }
};

bool closes(const core::PeerActions& actions) {
    for (const auto& action : actions)
        if (std::holds_alternative<core::action::Close>(action)) return true;
    return false;
}

// One connection's task. Each input has its handler, which answers the
// actions to carry out; the loop carries them out in order.
class Connection {
public:
    Connection(std::shared_ptr<Shared> shared, std::shared_ptr<Ws> ws,
               std::shared_ptr<Deadline> deadline, ConnectionId id)
        : shared_(std::move(shared)),
          config_(shared_->config),
          place_(shared_->admission, id),
          ws_(std::move(ws)),
          deadline_(std::move(deadline)),
          id_(id),
          peer_(config_.name, config_.identity, config_.session) {}
    ~Connection() {
        if (registration_) registration_->silence();
    }

    // The whole life; an exception ends this connection alone, and it is
    // still unregistered. Its place among the unproven goes with the
    // Connection, after the socket is closed.
    asio::awaitable<void> serve() {
        bool upgraded = false;
        try {
            upgraded = co_await upgrade();
            if (upgraded) {
                enter_registry();
                co_await loop();
            }
        } catch (...) {
        }
        end();
    }

private:
    // The upgrade request and the WebSocket handshake; false when refused,
    // failed, or past the Hello deadline.
    asio::awaitable<bool> upgrade() {
        bool too_large = false;
        auto request = co_await read_request(ws_->next_layer(), too_large);
        if (deadline_->expired) co_return false;
        if (!request || !origin_allowed(*request, ws_->next_layer())) {
            if (too_large || request)
                co_await refuse_request(ws_->next_layer(),
                                        too_large ? http::status::request_header_fields_too_large
                                                  : http::status::forbidden);
            co_return false;
        }
        beast::error_code ec;
        co_await ws_->async_accept(*request, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec && !deadline_->expired;
    }

    // Registers the connection, from which moment it gets every broadcast,
    // and starts its reader.
    void enter_registry() {
        const auto strand = ws_->get_executor();
        // Held before the entry is made, so that nothing thrown from here on
        // leaves it behind.
        registration_.emplace(shared_->connections, id_, config_.events);
        receiver_.emplace(shared_->connections->register_connection(id_));
        queue_ = receiver_->queue();
        control_ = receiver_->control();
        deadline_->queue = queue_;
        stop_reader_ = std::make_shared<Canceller>(strand, config_.close_bound);
        gate_ = std::make_shared<ReadGate>(strand);
        // What a message from a peer that has not proven its key holds while
        // it arrives counts against the unproven's bound of arriving bytes.
        HeldBytes held = [shared = shared_, deadline = deadline_, id = id_](std::ptrdiff_t n) {
            if (n < 0)
                shared->admission->written(id, static_cast<std::size_t>(-n), Admission::In);
            else if (!deadline->proven)
                for (auto& drop :
                     shared->admission->queued(id, static_cast<std::size_t>(n), Admission::In))
                    drop();
        };
        // A peer's close frame starts the close bound, and its place is the
        // first of its address to make room (it keeps it until the socket is
        // closed): a phone that reconnects straight away never finds its own
        // closing connection in the way.
        ws_->control_callback([admission = std::weak_ptr<Admission>(shared_->admission),
                               deadline = std::weak_ptr<Deadline>(deadline_), id = id_,
                               bound = config_.close_bound](
                                  boost::beast::websocket::frame_type kind, beast::string_view) {
            if (kind != boost::beast::websocket::frame_type::close) return;
            if (auto live = deadline.lock()) live->close_bound(bound, live);
            if (auto live = admission.lock()) live->closing(id);
        });
        asio::co_spawn(strand, read_loop(ws_, queue_, gate_, stop_reader_, std::move(held)),
                       asio::bind_cancellation_slot(stop_reader_->slot(), asio::detached));
    }

    asio::awaitable<void> loop() {
        while (open_) {
            ConnectionInput input = co_await detail::next(*queue_);
            // A broadcast counted among the unproven bytes: its sealed copy
            // is made only when there is room for it.
            if (auto* command = std::get_if<Outbound>(&input)) {
                auto* send = std::get_if<outbound::Send>(command);
                if (send && send->counted && !deadline_->proven) {
                    const std::size_t size = send->envelope->size();
                    shared_->admission->took(id_, size);
                    // Past the peer's close frame nothing more can reach it.
                    if (deadline_->closing) continue;
                    if (!co_await room_for(size)) {
                        open_ = false;
                        continue;
                    }
                    reserved_ = size;
                }
            }
            was_pairing_ = peer_.state() == core::PeerChannel::State::Pairing;
            core::PeerActions actions;
            bool from_phone = false;
            bool binary = false;
            std::visit(core::Overloaded{
                           [&](Outbound& command) { actions = on_command(command); },
                           [&](incoming::Text& text) {
                               actions = on_text(text);
                               from_phone = true;
                           },
                           [&](incoming::Binary& message) {
                               actions = on_binary(message);
                               from_phone = binary = true;
                           },
                           [&](incoming::Ended&) { actions = on_ended(); },
                           [&](incoming::SendersGone&) { open_ = false; },
                       },
                       input);
            // Whatever a binary message from an authenticated peer answered,
            // short of a close, its frame opened: the peer holds its key. It
            // counts as proven before its actions run, so that nothing they
            // set off (set_device after a Pair) finds it unproven.
            if (open_ && binary && peer_.device() && !closes(actions)) prove();
            if (open_ && !actions.empty()) open_ = co_await carry_out(std::move(actions));
            if (written_ > 0) {
                if (!deadline_->proven) wrote(written_);
                written_ = 0;
            }
            if (open_ && !authenticated_ && peer_.device()) {
                authenticated_ = true;
                ws_->read_message_max(limits::PHONE_MESSAGE_MAX);
            }
            if (open_ && from_phone) gate_->open();
        }
    }

    core::PeerActions on_command(Outbound& command) {
        if (auto* send = std::get_if<outbound::Send>(&command)) {
            // Its room among the unproven bytes is given back once written.
            written_ = std::exchange(reserved_, 0);
            return peer_.send_envelope(*send->envelope);
        }
        const auto& close = std::get<outbound::Close>(command);
        if (close.only_while_pairing && !was_pairing_) return {};
        return {core::action::Close{close.code}};
    }

    core::PeerActions on_text(incoming::Text& text) {
        const bool first = !said_hello_;
        const std::uint64_t generation = first ? config_.session->pairing_generation() : 0;
        auto actions = peer_.on_text(text.text);
        if (first) said_hello(generation);
        return actions;
    }

    core::PeerActions on_binary(incoming::Binary& message) {
        if (was_pairing_) {
            // Its one Pair: it succeeds or closes; no deadline or token watch
            // is needed after it.
            deadline_->cancel();
            shared_->connections->set_pairing(id_, std::nullopt);
        }
        const bool first = !said_hello_;
        auto actions = peer_.on_binary(message.bytes);
        if (first) said_hello(0);
        return actions;
    }

    // One Ended may be the deadline's. A silent peer past it still hears why;
    // a message that was queued just before it goes on.
    core::PeerActions on_ended() {
        if (deadline_->stale > 0) {
            --deadline_->stale;  // the Hello beat it
        } else if (deadline_->expired && !std::exchange(deadline_->told, true)) {
            if (!said_hello_) return {core::action::Close{limits::CLOSE_PROTOCOL_ERROR}};
            if (was_pairing_) return {core::action::Close{limits::CLOSE_NOT_TRUSTED}};
        } else {
            open_ = false;
        }
        return {};
    }

    // The first message: the Hello deadline is met. A connection admitted to
    // pair owes its Pair within the same time, and can no longer succeed
    // once the token of `generation` is gone.
    void said_hello(std::uint64_t generation) {
        said_hello_ = true;
        deadline_->cancel();
        if (peer_.state() != core::PeerChannel::State::Pairing) return;
        deadline_->arm(config_.hello_timeout, deadline_);
        shared_->connections->set_pairing(id_, generation);
        if (generation != config_.session->pairing_generation())
            shared_->connections->close_stale_pairing(config_.session->pairing_generation());
    }

    // Room for a sealed copy of `bytes` among the unproven bytes; false when
    // the connection lost its place (or its peer is closing) meanwhile.
    asio::awaitable<bool> room_for(std::size_t bytes) {
        auto& admission = *shared_->admission;
        for (;;) {
            std::vector<Admission::Drop> drops;
            const auto room = admission.reserve(id_, bytes, drops);
            for (auto& drop : drops) drop();
            if (room == Admission::Room::Granted) {
                if (!kernel_watch_)
                    kernel_watch_ = std::make_shared<KernelWatch>(ws_->get_executor(), ws_,
                                                                  shared_->admission, id_);
                kernel_watch_->start();
                co_return true;
            }
            if (room == Admission::Room::Lost || deadline_->closing || deadline_->proven ||
                !beast::get_lowest_layer(*ws_).is_open())
                co_return false;
            if (!room_timer_) room_timer_.emplace(ws_->get_executor());
            room_timer_->expires_after(limits::UNPROVEN_ROOM_POLL);
            beast::error_code ec;
            co_await room_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    // A broadcast of `bytes` has been written to an unproven peer: its
    // sealed copy is gone, and what the kernel still holds for it, unread,
    // counts in its place (a socket's send queue grows to megabytes).
    void wrote(std::size_t bytes) {
        auto& admission = *shared_->admission;
        admission.written(id_, bytes);
        if (!beast::get_lowest_layer(*ws_).is_open()) return;
        const auto native =
            static_cast<std::uintptr_t>(beast::get_lowest_layer(*ws_).native_handle());
        for (auto& drop : admission.in_kernel(id_, unacknowledged_bytes(native),
                                              Admission::Clock::now(), acknowledged_bytes(native)))
            drop();
    }

    // The peer holds the key it announced: it leaves the unproven, and its
    // queue is the design's unbounded one from now on.
    void prove() {
        deadline_->proven = true;
        control_->proven = true;
        shared_->admission->leave(id_);
        written_ = reserved_ = 0;
        if (kernel_watch_) kernel_watch_->stop();
    }

    // Carries out the actions in order; false when the connection has ended
    // (a Close, or a failed send).
    asio::awaitable<bool> carry_out(core::PeerActions actions) {
        for (auto& action : actions) {
            beast::error_code ec;
            if (auto* text = std::get_if<core::action::SendText>(&action)) {
                ws_->text(true);
                co_await ws_->async_write(asio::buffer(text->text),
                                          asio::redirect_error(asio::use_awaitable, ec));
            } else if (auto* binary = std::get_if<core::action::SendBinary>(&action)) {
                ws_->binary(true);
                co_await ws_->async_write(asio::buffer(binary->bytes),
                                          asio::redirect_error(asio::use_awaitable, ec));
            } else if (auto* close = std::get_if<core::action::Close>(&action)) {
                co_await close_bounded(ws_, close->code, config_.close_bound);
                co_return false;
            } else if (auto* paired = std::get_if<core::action::Paired>(&action)) {
                if (config_.events) config_.events(event::Paired{paired->device});
                shared_->connections->set_device(id_, paired->device, config_.events);
            } else if (auto* authenticated = std::get_if<core::action::Authenticated>(&action)) {
                shared_->connections->set_device(id_, authenticated->device, config_.events);
            } else if (auto* clip = std::get_if<core::action::ClipReceived>(&action)) {
                if (auto from = peer_.device(); from && config_.events)
                    config_.events(event::Clip{std::move(clip->clip), std::move(*from)});
            }
            if (ec) co_return false;
        }
        co_return true;
    }

    void end() {
        deadline_->stop();
        if (kernel_watch_) kernel_watch_->stop();
        registration_.reset();
        // Dropping the socket ends a read waiting on it; a read that an
        // abandoned close left waiting inside the WebSocket layer needs the
        // cancellation. No close frame here.
        beast::error_code ec;
        beast::get_lowest_layer(*ws_).close(ec);
        if (stop_reader_) stop_reader_->start(true);
    }

    std::shared_ptr<Shared> shared_;
    const ServerConfig& config_;
    AdmissionPlace place_;  // given back last, once the socket is closed
    std::shared_ptr<Ws> ws_;
    std::shared_ptr<Deadline> deadline_;
    const ConnectionId id_;
    core::PeerChannel peer_;
    std::optional<Registration> registration_;
    std::optional<OutboundReceiver> receiver_;
    std::shared_ptr<ConnectionQueue> queue_;
    std::shared_ptr<ConnectionControl> control_;
    std::shared_ptr<Canceller> stop_reader_;
    std::shared_ptr<ReadGate> gate_;
    bool open_ = true;
    bool said_hello_ = false;
    bool authenticated_ = false;
    bool was_pairing_ = false;
    std::size_t reserved_ = 0;  // room granted for the broadcast taken
    std::size_t written_ = 0;   // bytes of the broadcast being carried out
    std::optional<asio::steady_timer> room_timer_;
    std::shared_ptr<KernelWatch> kernel_watch_;
};

asio::awaitable<void> serve_connection(std::unique_ptr<Connection> connection) {
    co_await connection->serve();
}

}  // namespace

void start_connection(const std::shared_ptr<Shared>& shared, tcp::socket socket, ConnectionId id,
                      const Admission::Address& address) {
    auto ws = std::make_shared<Ws>(std::move(socket));
    if (shared->addresses) shared->addresses->watch(ws);
    ws->auto_fragment(false);
    // Checked on each frame header, before any of its payload is read; a
    // message over the limit is answered with 1009.
    ws->read_message_max(limits::HELLO_MESSAGE_MAX);
    const auto strand = ws->get_executor();
    auto deadline = std::make_shared<Deadline>(strand);
    deadline->ws = ws;
    deadline->arm(shared->config.hello_timeout, deadline);
    // Holds no executor, like the registry's drop.
    auto lose_place = [weak = std::weak_ptr<Deadline>(deadline)] {
        auto live = weak.lock();
        if (!live) return;
        asio::post(live->timer.get_executor(), [weak] {
            if (auto d = weak.lock()) d->lose_place();
        });
    };
    if (auto make_room = shared->admission->admit(id, address, std::move(lose_place))) make_room();
    asio::co_spawn(strand, serve_connection(std::make_unique<Connection>(shared, ws, deadline, id)),
                   asio::detached);
}

}  // namespace vesk::server::detail
