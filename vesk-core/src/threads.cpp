#include "vesk/core/threads.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

#include "vesk/core/fatal.hpp"

namespace vesk::core {

std::unique_lock<std::mutex> lock_named(std::mutex& lock, std::string_view name) {
    try {
        return std::unique_lock<std::mutex>(lock);
    } catch (const std::system_error&) {
        fatal(name);
    }
}

std::thread spawn_thread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

#ifdef _WIN32
struct WatchedThread::State {
    HANDLE handle = nullptr;
    explicit State(HANDLE h) : handle(h) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { CloseHandle(handle); }
};

namespace {
DWORD WINAPI watched_entry(void* raw) {
    // Freed before the thread's end, which then frees nothing of ours.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    (*body)();
    body.reset();
    return 0;
}
}  // namespace

WatchedThread spawn_watched_thread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    // Suspended until its handle is kept, so that it cannot end unwatched.
    HANDLE handle = CreateThread(nullptr, 0, watched_entry, owned.get(), CREATE_SUSPENDED, nullptr);
    if (handle == nullptr) fatal("failed to spawn thread");
    owned.release();
    WatchedThread thread;
    thread.state_ = std::make_shared<WatchedThread::State>(handle);
    ResumeThread(handle);
    return thread;
}

bool WatchedThread::ended() const {
    return !state_ || WaitForSingleObject(state_->handle, 0) == WAIT_OBJECT_0;
}
#else
// The flag is set once the body and all it held are gone; what the thread
// library does after it is no concern, as the process's end stops every
// thread at once.
struct WatchedThread::State {
    std::atomic<bool> ended{false};
};

WatchedThread spawn_watched_thread(std::function<void()> body) {
    WatchedThread thread;
    thread.state_ = std::make_shared<WatchedThread::State>();
    spawn_thread([state = thread.state_, body = std::move(body)]() mutable {
        body();
        body = nullptr;
        state->ended = true;
    }).detach();
    return thread;
}

bool WatchedThread::ended() const { return !state_ || state_->ended; }
#endif

void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
    std::_Exit(status);
}

}  // namespace vesk::core
