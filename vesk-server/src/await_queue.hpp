#pragma once

// Awaiting a Queue from a coroutine: the wake-up posts the coroutine back to
// its own executor (a strand for connections) and keeps the io_context busy
// while it waits, so run() does not return under a waiting loop.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>
#include <variant>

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

// The wake-up of a loop that awaits two queues: registered with both, it
// resumes the loop once, whichever queue fires first.
template <class Executor, class Handler>
struct WakeOnce {
    std::shared_ptr<void> keep_alive;
    Executor executor;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<std::atomic<bool>> fired;
    void operator()() const {
        if (fired->exchange(true)) return;
        boost::asio::post(executor, [h = handler] { std::move (*h)(); });
    }
};

// The next item of `first` or `second`, for a loop with two inputs. When both
// hold items they take turns (`second_next` keeps whose turn it is), so neither
// starves the other. Nothing leaves a queue until it is returned, so nothing
// is lost the way a cancelled receive on a channel loses it. The queues must
// outlive the wait.
template <class A, class B>
boost::asio::awaitable<std::variant<A, B>> next_of_either(
    Queue<A>& first, Queue<B>& second, bool& second_next,
    std::shared_ptr<void> keep_alive = nullptr) {
    namespace asio = boost::asio;
    for (;;) {
        if (second_next) {
            if (auto value = second.try_pop()) {
                second_next = false;
                co_return std::variant<A, B>(std::in_place_index<1>, std::move(*value));
            }
        }
        if (auto value = first.try_pop()) {
            second_next = true;
            co_return std::variant<A, B>(std::in_place_index<0>, std::move(*value));
        }
        if (auto value = second.try_pop()) {
            second_next = false;
            co_return std::variant<A, B>(std::in_place_index<1>, std::move(*value));
        }
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [&first, &second, &keep_alive](auto handler) {
                auto executor = asio::prefer(asio::get_associated_executor(handler),
                                             asio::execution::outstanding_work.tracked);
                using H = decltype(handler);
                WakeOnce<decltype(executor), H> wake{keep_alive, executor,
                                                     std::make_shared<H>(std::move(handler)),
                                                     std::make_shared<std::atomic<bool>>(false)};
                first.notify_when_ready(wake);
                second.notify_when_ready(wake);
            },
            asio::use_awaitable);
        // The wake-up left in the queue that did not fire holds work on the
        // io_context: drop it.
        first.drop_wake();
        second.drop_wake();
    }
}

}  // namespace vesk::server::detail
