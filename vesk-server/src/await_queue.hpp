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

template <class T>
boost::asio::awaitable<T> next(Queue<T>& queue) {
    namespace asio = boost::asio;
    for (;;) {
        if (auto value = queue.try_pop()) co_return std::move(*value);
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [&queue](auto handler) {
                auto executor = asio::prefer(asio::get_associated_executor(handler),
                                             asio::execution::outstanding_work.tracked);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                queue.notify_when_ready([shared, executor] {
                    asio::post(executor, [shared] { std::move(*shared)(); });
                });
            },
            asio::use_awaitable);
    }
}

}  // namespace vesk::server::detail
