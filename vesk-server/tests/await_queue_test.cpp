// A loop awaiting two queues: items waiting on both are taken in turns, and an
// item pushed from another thread while the loop waits wakes it, whichever
// queue it lands in.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "await_queue.hpp"

namespace vesk::server {
namespace {

namespace asio = boost::asio;

// "a:N" or "b:TEXT" for each item, in the order the loop got them.
asio::awaitable<void> take(Queue<int>& a, Queue<std::string>& b, std::size_t count,
                           std::vector<std::string>& got) {
    bool b_next = false;
    while (got.size() < count) {
        auto item = co_await detail::next_of_either(a, b, b_next);
        got.push_back(item.index() == 0 ? "a:" + std::to_string(std::get<0>(item))
                                        : "b:" + std::get<1>(item));
    }
}

TEST(NextOfEither, BothWaitingTakeTurnsAndTheRestKeepTheirOrder) {
    Queue<int> a;
    Queue<std::string> b;
    for (int i = 1; i <= 4; ++i) a.push(i);
    b.push("x");
    b.push("y");
    std::vector<std::string> got;
    asio::io_context io;
    asio::co_spawn(io, take(a, b, 6, got), asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:x", "a:2", "b:y", "a:3", "a:4"}));
}

TEST(NextOfEither, APushFromAnotherThreadWakesTheWaitingLoop) {
    Queue<int> a;
    Queue<std::string> b;
    std::vector<std::string> got;
    asio::io_context io;
    asio::co_spawn(io, take(a, b, 3, got), asio::detached);
    // The loop waits with its wake-up in both queues, which keeps run() going;
    // once the loop is done nothing is left behind, so run() returns.
    std::thread runner([&io] { io.run(); });
    std::thread producer([&] {
        b.push("first");
        a.push(2);
        b.push("third");
    });
    producer.join();
    runner.join();
    ASSERT_EQ(got.size(), 3u);
    // Nothing is lost, and each queue keeps its own order.
    const auto at = [&](const std::string& s) { return std::find(got.begin(), got.end(), s); };
    EXPECT_NE(at("a:2"), got.end());
    EXPECT_LT(at("b:first"), at("b:third"));
    EXPECT_NE(at("b:third"), got.end());
}

}  // namespace
}  // namespace vesk::server
