/*
 * Wraps mutex locking and thread creation so that a std::system_error from the standard library
 * goes to fatal() instead of passing to the caller as an exception.
 */
#include "vesk/core/threads.hpp"

#include <system_error>
#include <utility>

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

}  // namespace vesk::core
