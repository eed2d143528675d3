#pragma once

// An unbounded multi-producer, single-consumer queue usable from any thread.
// Pushing never waits. The consumer either polls (try_pop) or registers a
// one-shot wake-up (notify_when_ready), which is how the Asio side awaits it
// without a second channel: every input of a consumer goes through one queue,
// so arrival order decides and nothing is lost to a cancelled receive.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk::server {

template <class T>
class Queue {
public:
    // False when the consumer has closed the queue; the value is dropped.
    bool push(T value) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(value));
            wake = std::exchange(waiter_, nullptr);
        }
        if (wake) wake();
        return true;
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        std::optional<T> v(std::move(items_.front()));
        items_.pop_front();
        return v;
    }

    // Calls `wake` once, as soon as an item is waiting (at once if one already
    // is). Replaces an earlier wake-up that has not fired. Never called with
    // the queue's lock held.
    void notify_when_ready(std::function<void()> wake) {
        {
            std::lock_guard lock(mutex_);
            if (items_.empty() && !closed_) {
                waiter_ = std::move(wake);
                return;
            }
        }
        wake();
    }

    // Drops a wake-up that has not fired: a consumer that waited on two
    // queues and was woken by the other one leaves nothing behind.
    void drop_wake() {
        std::function<void()> waiter;
        std::lock_guard lock(mutex_);
        waiter = std::exchange(waiter_, nullptr);
    }

    // The consumer is gone: later pushes fail and waiting items are dropped.
    void close() {
        std::deque<T> dropped;
        std::function<void()> waiter;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
            waiter = std::exchange(waiter_, nullptr);
        }
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::function<void()> waiter_;
    bool closed_ = false;
};

}  // namespace vesk::server
