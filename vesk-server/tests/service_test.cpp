// The service bridge: port policy, relaying in both directions, and the end
// of the loop when every command sender is gone.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "service_detail.hpp"
#include "support.hpp"
#include "vesk/server/service.hpp"

namespace vesk::server {
namespace {

using test::Phone;

// Polls every millisecond rather than blocking, so an event that never comes ends in a recorded
// failure instead of a hang. The Failed returned on timeout makes a caller's holds_alternative
// assertion stop the test before std::get could throw.
ServerEvent next_event(EventReceiver& events) {
    for (int i = 0; i < 20000; ++i) {
        if (auto e = events.try_receive()) return *e;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no event within 20 s";
    return event::Failed{"timeout"};
}

struct ServiceTest : ::testing::Test {
    std::shared_ptr<core::Session> session =
        std::make_shared<core::Session>(std::make_unique<test_support::MemoryStore>());
    std::shared_ptr<const core::Identity> identity =
        std::make_shared<core::Identity>(core::random_array<32>());
};

TEST_F(ServiceTest, ATakenPortFallsBackToAnyPort) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor stays open until the test ends, so
    // that port is still occupied when the service asks for it.
    test::tcp::acceptor taken(io, test::tcp::endpoint(test::tcp::v4(), 0));
    const auto port = taken.local_endpoint().port();
    auto handle = start_service(identity, "Bureau", session, port, false);
    auto first = next_event(handle.events);
    ASSERT_TRUE(std::holds_alternative<event::Listening>(first));
    EXPECT_NE(std::get<event::Listening>(first).port, port);
    // The event must carry the port really bound, not the 0 that stands for any port.
    EXPECT_NE(std::get<event::Listening>(first).port, 0);
}

TEST_F(ServiceTest, NoBindablePortGivesOneFailedWithTheSystemsText) {
    // Both locals are declared before the handle, so they are destroyed after it and the
    // references held by refuse stay valid as long as the handle lives. The mutex lets refuse run
    // on a thread other than the test's.
    std::vector<std::uint16_t> asked;
    std::mutex m;
    auto refuse = [&](boost::asio::io_context&,
                      ServerConfig c) -> Result<std::unique_ptr<Server>, std::error_code> {
        std::lock_guard lock(m);
        // Recorded before the size is tested: the first call sees size 1 and reports
        // address_in_use, the second sees 2 and reports permission_denied. Two different errors
        // let the test tell which one reaches the event.
        asked.push_back(c.port);
        return Result<std::unique_ptr<Server>, std::error_code>::failure(std::make_error_code(
            asked.size() == 1 ? std::errc::address_in_use : std::errc::permission_denied));
    };
    auto handle = detail::start_service_with(identity, "Bureau", session, 47823, false, refuse);
    auto first = next_event(handle.events);
    EXPECT_EQ(
        first,
        ServerEvent(event::Failed{std::make_error_code(std::errc::permission_denied).message()}));
    while (!handle.events.closed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(handle.events.try_receive(), std::nullopt);
    // With the service ended, send returns false instead of queueing a command that nobody would
    // carry out.
    EXPECT_FALSE(handle.commands.send(command::Disconnect{"0123456789abcdef"}));
    std::lock_guard lock(m);
    // Exactly two attempts: the wanted port, then 0. A refusal of port 0 is final.
    EXPECT_EQ(asked, (std::vector<std::uint16_t>{47823, 0}));
}

TEST_F(ServiceTest, RelaysBothWaysAndEndsWhenEveryCommandSenderIsGone) {
    auto handle = start_service(identity, "Bureau", session, 0, false);
    auto first = next_event(handle.events);
    ASSERT_TRUE(std::holds_alternative<event::Listening>(first));
    const auto port = std::get<event::Listening>(first).port;

    Phone phone("Pixel");
    // The running service shares this session, so a device added now is known by the time the
    // phone says hello.
    session->add_device(phone.device());
    phone.connect(port);
    ASSERT_EQ(std::get<std::string>(phone.hello()), "trusted");
    // Taking this event here also leaves the Clip as the next one in the queue.
    EXPECT_EQ(next_event(handle.events), ServerEvent(event::Connected{{phone.device()}}));

    // A second sender, as the clipboard monitor holds one.
    CommandSender monitor = handle.commands;
    ASSERT_TRUE(monitor.send(command::Broadcast{core::new_clip("from the desk")}));
    auto r = phone.receive();
    ASSERT_TRUE(r.message);
    EXPECT_EQ(std::get<core::Clip>(*r.message).text, "from the desk");

    phone.send(core::Clip{"c1", "from the phone", false});
    auto clip = next_event(handle.events);
    ASSERT_TRUE(std::holds_alternative<event::Clip>(clip));
    EXPECT_EQ(std::get<event::Clip>(clip).clip.text, "from the phone");

    ASSERT_TRUE(handle.commands.send(command::Disconnect{"0000000000000000"}));  // nobody
    { CommandSender gone = std::move(handle.commands); }
    // The handle's sender was moved away and destroyed, so monitor alone must keep the loop alive.
    // Delivery to the phone also shows that the Disconnect for an unknown fingerprint left its
    // connection open.
    ASSERT_TRUE(monitor.send(command::Broadcast{core::new_clip("still running")}));
    r = phone.receive();
    ASSERT_TRUE(r.message);
    EXPECT_EQ(std::get<core::Clip>(*r.message).text, "still running");

    { CommandSender gone = std::move(monitor); }  // the last sender: the loop ends
    r = phone.receive();
    EXPECT_EQ(r.close_code, core::CLOSE_NOT_TRUSTED);
    // The loop has ended: nothing is relayed any more and the channel closes.
    while (!handle.events.closed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(handle.events.try_receive(), std::nullopt);
}

}  // namespace
}  // namespace vesk::server
