#pragma once

// The WebSocket side of one connection: reading messages one at a time, and
// closing within a bound whatever the phone does meanwhile.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "vesk/server/connections.hpp"

namespace vesk::server::detail {

using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// Closes the socket under a WebSocket (call on the socket's own strand);
// `abort` discards what the kernel still holds to send (a reset).
void drop_socket(const std::weak_ptr<Ws>& weak, bool abort = false);

// Cancels one operation, again and again until it has ended: Beast's composed
// operations drop a cancellation that arrives while they are between two
// steps, and may then park waiting for a lock that nothing will release.
class Canceller : public std::enable_shared_from_this<Canceller> {
public:
    Canceller(const boost::asio::any_io_executor& executor, std::chrono::milliseconds period,
              std::function<void()> on_fire = {})
        : timer_(executor), period_(period), on_fire_(std::move(on_fire)) {}

    boost::asio::cancellation_slot slot() { return signal_.slot(); }
    // Cancels now (when `now`) and then every period until finish().
    void start(bool now);
    void finish();

private:
    boost::asio::steady_timer timer_;
    boost::asio::cancellation_signal signal_;
    std::chrono::milliseconds period_;
    std::function<void()> on_fire_;
    bool done_ = false;
};

// Lets the reader go on to the next message once the connection task has
// dealt with the last one, so that a phone is held back by TCP flow control
// rather than by our memory. Both sides run on the connection's strand.
class ReadGate {
public:
    explicit ReadGate(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}
    void open();
    // True once open() was called; false when the wait was cancelled.
    boost::asio::awaitable<bool> wait();

private:
    boost::asio::steady_timer timer_;
    bool open_ = false;
};

// Reads messages until the stream ends and queues them for the connection
// task, one at a time; an Ended closes the series. Pings and pongs are
// answered inside the WebSocket layer. `stop` cancels the reader once the
// task has ended; holding it keeps its signal alive for as long as a read of
// this loop may be registered with it. `held` is told of the bytes a message
// holds in the buffer past its first step (positive as they arrive, the
// opposite once the message has been handed over).
using HeldBytes = std::function<void(std::ptrdiff_t)>;
boost::asio::awaitable<void> read_loop(std::shared_ptr<Ws> ws,
                                       std::shared_ptr<ConnectionQueue> queue,
                                       std::shared_ptr<ReadGate> gate,
                                       std::shared_ptr<Canceller> stop, HeldBytes held);

// Sends our close frame with `code` and waits, within `bound`, for the
// closing handshake; past the bound the socket is closed.
boost::asio::awaitable<void> close_bounded(const std::shared_ptr<Ws>& ws, std::uint16_t code,
                                           std::chrono::milliseconds bound);

}  // namespace vesk::server::detail
