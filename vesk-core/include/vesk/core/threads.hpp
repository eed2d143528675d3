#pragma once

// Taking a lock and starting a thread, which fail only in a program that is
// already broken: each failure ends in fatal().

#include <functional>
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

}  // namespace vesk::core
