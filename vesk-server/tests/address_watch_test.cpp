// A Server in a network namespace of its own, with two addresses on the
// loopback interface: when one of them leaves the machine, every connection
// made to it ends (authenticated or not), and those to the other and to
// 127.0.0.1 stay.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "address_watch.hpp"
#include "support.hpp"
#include "vesk/server/server.hpp"

namespace vesk::server {
namespace {

// Forks a child that moves into a network namespace, plays the whole scenario there and hands its
// verdict back as an exit status, which the parent turns into a pass, a skip or a failure. In the
// child two threads run the io_context while the main thread drives the phones and polls the
// server's connection table. Once a stage has set a failure code the stages after it are skipped,
// so the code names the first one that failed. 77 lies apart from those codes.
constexpr int SKIP = 77;
constexpr int IP_FAILED = 4;

// Polls every 10 ms on the calling thread. The condition is tested before the clock, so it runs at
// least once and one that already holds costs no sleep.
template <class Condition>
bool within(std::chrono::seconds limit, Condition condition) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int in_new_namespace() {
    // Has to come before any socket is opened, since a socket stays in the namespace it was
    // created in. The shells started by std::system and the worker threads inherit the new one.
    if (unshare(CLONE_NEWNET) != 0) return SKIP;
    if (std::system("ip link set lo up && ip addr add 10.9.9.9/32 dev lo && "
                    "ip addr add 10.9.9.10/32 dev lo") != 0)
        return IP_FAILED;
    boost::asio::io_context io;
    {
        boost::asio::io_context probe;
        const auto v4 = [](const char* text) {
            const auto b = boost::asio::ip::make_address_v4(text).to_bytes();
            std::uint32_t a = 0;
            std::memcpy(&a, b.data(), 4);
            return a;
        };
        // Loopback's whole 127/8 is the machine's, and an address it never had is not.
        if (!detail::AddressWatch::is_local(probe, v4("127.0.0.2")) ||
            !detail::AddressWatch::is_local(probe, v4("10.9.9.9")) ||
            detail::AddressWatch::is_local(probe, v4("10.9.9.11")))
            return 1;
    }
    // Keeps run() from returning while the server has nothing queued yet.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
    auto session = std::make_shared<core::Session>(std::make_unique<test_support::MemoryStore>());
    test::EventLog log;
    int result = 0;
    {
        auto started = Server::start(
            io, ServerConfig{"Bureau", std::make_shared<core::Identity>(core::random_array<32>()),
                             session, 0, false, log.sink()});
        if (!started) return 5;
        auto server = std::move(*started);
        test::Phone leaving("Partant"), staying("Restant"), local("Local"), unproven("Inconnu");
        // `unproven` is not added to the session and never says hello, so it stays connected
        // without being authenticated.
        for (auto* phone : {&leaving, &staying, &local}) session->add_device(phone->device());
        leaving.connect(server->port(), "/", "10.9.9.9");
        staying.connect(server->port(), "/", "10.9.9.10");
        local.connect(server->port());
        unproven.connect(server->port(), "/", "10.9.9.9");
        for (auto* phone : {&leaving, &staying, &local})
            if (std::get<std::string>(phone->hello()) != "trusted") result = 6;
        const auto& connections = server->connections();
        // Four connections but three devices: the unproven one shows only in size().
        if (result == 0 && !within(std::chrono::seconds(10), [&] {
                return connections->size() == 4 && connections->connected_devices().size() == 3;
            }))
            result = 7;
        if (result == 0 && std::system("ip addr del 10.9.9.9/32 dev lo") != 0) result = IP_FAILED;
        if (result == 0 && !within(std::chrono::seconds(10), [&] {
                const auto devices = connections->connected_devices();
                return connections->size() == 2 && devices.size() == 2 &&
                       std::none_of(devices.begin(), devices.end(), [&](const auto& d) {
                           return d.public_key == leaving.public_key();
                       });
            }))
            result = 2;
        // The others are still served.
        if (result == 0) {
            server->broadcast(core::Clip{"c1", "toujours là", false});
            for (auto* phone : {&staying, &local}) {
                auto got = phone->receive();
                // No message and a message of another kind both end as a null clip, hence as 3.
                auto* clip = got.message ? std::get_if<core::Clip>(&*got.message) : nullptr;
                if (clip == nullptr || clip->text != "toujours là") result = 3;
            }
        }
    }
    // The server and the phones are gone by now, while the workers still ran. stop() makes run()
    // return even with work pending, so the joins do not wait for it.
    work.reset();
    io.stop();
    for (auto& t : workers) t.join();
    return result;
}

TEST(AddressWatch, ConnectionsToAnAddressThatLeftTheMachineEnd) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit keeps the child from returning into gtest and from running the parent's exit handlers
    // or flushing its copied output buffers a second time.
    if (child == 0) _exit(in_new_namespace());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so a crash fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == SKIP) {
        const char* ci = std::getenv("CI");
        // Under CI a refused namespace is a failure, so that the test cannot go unrun there
        // unnoticed.
        ASSERT_FALSE(ci != nullptr && std::string_view(ci) == "true")
            << "unshare(CLONE_NEWNET) was refused under CI";
        GTEST_SKIP() << "unshare(CLONE_NEWNET) was refused (needs root or user namespaces)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: the bind test, 2: the connections of the address that went did not all end (or "
           "others did), 3: a remaining phone was not served, 4: an ip command failed, 5: no "
           "server, 6: a phone was not welcomed, 7: the phones did not all connect";
}

}  // namespace
}  // namespace vesk::server
