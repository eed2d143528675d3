#pragma once

// Taking a lock and starting a thread, which fail only in a program that is
// already broken: each failure ends in fatal().

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace vesk::core {

// Takes `lock`; if it cannot be taken, fatal(name). `name` is the lock's name
// ("store lock", "clipboard logic lock").
std::unique_lock<std::mutex> lock_named(std::mutex& lock, std::string_view name);

// Starts `body` on a new thread; if none can be made, fatal("failed to spawn
// thread").
std::thread spawn_thread(std::function<void()> body);

// A thread that is never joined but whose end can be seen: ended() is true
// once the thread has finished entirely, `body` and all it held freed. A
// program that waits for it may end at once: nothing of the thread runs
// after. (On Windows an ending process stops its other threads wherever they
// are, inside a heap call too, and std::thread frees its own state after the
// body, so this is a bare thread whose handle is watched.)
class WatchedThread {
public:
    bool ended() const;

private:
    friend WatchedThread spawn_watched_thread(std::function<void()> body);
    struct State;
    std::shared_ptr<State> state_;
};

// Starts `body` on a watched thread; if none can be made, fatal("failed to
// spawn thread").
WatchedThread spawn_watched_thread(std::function<void()> body);

}  // namespace vesk::core
