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
// once `body` and all it held are freed, and on Windows once the thread has
// finished entirely. A program that waits for it may end at once. (On Windows
// an ending process stops its other threads wherever they are, inside a heap
// call too, and std::thread frees its own state after the body, so there this
// is a bare thread whose handle is watched.)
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

// Ends the process with `status` once the program's own threads have ended
// and its output is written: stdout and stderr are flushed, and nothing else
// runs, no destructor and no library's exit code. On Windows that is
// TerminateProcess: a normal exit stops the threads the toolkit or the
// system started wherever they are, inside a heap call too, and then runs
// every library's detach code, which frees into that heap.
[[noreturn]] void end_process(int status);

}  // namespace vesk::core
