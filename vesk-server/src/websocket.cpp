#include "websocket.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <vector>

#include "vesk/server/limits.hpp"

namespace vesk::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

void drop_socket(const std::weak_ptr<Ws>& weak, bool abort) {
    if (auto ws = weak.lock()) {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(*ws);
        // Without it the kernel keeps what is unsent for a peer that does not
        // read, long after the socket is gone.
        if (abort) socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    }
}

void Canceller::start(bool now) {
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

void Canceller::finish() {
    done_ = true;
    timer_.cancel();
}

void ReadGate::open() {
    open_ = true;
    timer_.cancel();
}

asio::awaitable<bool> ReadGate::wait() {
    while (!open_) {
        beast::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!open_) co_return false;
    }
    open_ = false;
    co_return true;
}

asio::awaitable<void> read_loop(std::shared_ptr<Ws> ws, std::shared_ptr<ConnectionQueue> queue,
                                std::shared_ptr<ReadGate> gate, std::shared_ptr<Canceller> stop,
                                HeldBytes held) {
    // One step at a time, so that a message grows with what has arrived
    // rather than with what a frame header announces. A message longer than
    // a step is kept in pieces of one step, never in a buffer that doubles
    // (which leaves its earlier copies behind in the allocator); its pieces
    // are counted (a Hello or a Ping is not).
    beast::flat_buffer buffer;
    std::vector<std::vector<std::uint8_t>> pieces;
    for (;;) {
        beast::error_code ec;
        std::size_t counted = 0;
        for (;;) {
            co_await ws->async_read_some(buffer, limits::READ_STEP,
                                         asio::redirect_error(asio::use_awaitable, ec));
            if (ec || ws->is_message_done()) break;
            const auto data = buffer.data();
            const auto* p = static_cast<const std::uint8_t*>(data.data());
            pieces.emplace_back(p, p + data.size());
            buffer.consume(data.size());
            counted += pieces.back().size();
            if (held) held(static_cast<std::ptrdiff_t>(pieces.back().size()));
        }
        if (counted > 0 && held) held(-static_cast<std::ptrdiff_t>(counted));
        if (ec) {
            // A message over the limit has already been answered with 1009.
            queue->push(incoming::Ended{});
            stop->finish();
            co_return;
        }
        const auto last = buffer.data();
        const auto* tail = static_cast<const char*>(last.data());
        auto whole = [&]<class Bytes>(Bytes out) {
            out.reserve(counted + last.size());
            for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
            out.insert(out.end(), tail, tail + last.size());
            return out;
        };
        bool accepted;
        if (ws->got_text())
            accepted = queue->push(incoming::Text{whole(std::string())});
        else
            accepted = queue->push(incoming::Binary{whole(std::vector<std::uint8_t>())});
        pieces.clear();
        buffer.consume(buffer.size());
        if (!accepted || !co_await gate->wait()) {
            stop->finish();
            co_return;
        }
    }
}

// Beast's close waits for the phone's reply, and it can also stall for good
// when the reader meets a framing error while our close holds the write side
// (each then waits for the other's lock); past the bound the socket is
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

}  // namespace vesk::server::detail
