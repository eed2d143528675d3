#pragma once

// Awaiting a Queue from a coroutine: the wake-up posts the coroutine back to
// its own executor (a strand for connections) and keeps the io_context busy
// while it waits, so run() does not return under a waiting loop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "vesk/server/queue.hpp"

namespace vesk::server::detail {

// The wake-up handed to the queue. `keep_alive` is released last, after the
// post has fully returned: a producer on a foreign thread may still be inside
// post() when the coroutine it woke ends and its owner destroys the io_context.
template <class Executor, class Handler>
struct Wake {
    std::shared_ptr<void> keep_alive;
    Executor executor;
    std::shared_ptr<Handler> handler;
    void operator()() const {
        boost::asio::post(executor, [h = handler] { std::move (*h)(); });
    }
};

// The next item of `queue`. `keep_alive` should own the io_context when
// threads outside it push to the queue.
template <class T>
boost::asio::awaitable<T> next(Queue<T>& queue, std::shared_ptr<void> keep_alive = nullptr) {
    namespace asio = boost::asio;
    for (;;) {
        if (auto value = queue.try_pop()) co_return std::move(*value);
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [&queue, &keep_alive](auto handler) {
                auto executor = asio::prefer(asio::get_associated_executor(handler),
                                             asio::execution::outstanding_work.tracked);
                using H = decltype(handler);
                queue.notify_when_ready(Wake<decltype(executor), H>{
                    keep_alive, executor, std::make_shared<H>(std::move(handler))});
            },
            asio::use_awaitable);
    }
}

}  // namespace vesk::server::detail
