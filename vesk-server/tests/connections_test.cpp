// The registry on its own: which entries get which command, and which
// changes produce Connected.

#include <gtest/gtest.h>

#include <stdexcept>

#include "support.hpp"
#include "vesk/server/connections.hpp"

namespace vesk::server {
namespace {

// Everything waiting in a connection's queue, as short names.
std::vector<std::string> drain(const OutboundReceiver& r) {
    std::vector<std::string> out;
    while (auto in = r.queue()->try_pop()) {
        if (auto* o = std::get_if<Outbound>(&*in))
            out.push_back(std::holds_alternative<outbound::Close>(*o) ? "close" : "send");
        else
            out.push_back("other");
    }
    return out;
}

core::TrustedDevice device(std::uint8_t seed, std::string name) {
    core::TrustedDevice d;
    d.public_key.fill(seed);
    d.name = std::move(name);
    return d;
}

TEST(Connections, CommandsReachTheRightEntries) {
    Connections c;
    test::EventLog log;
    auto anonymous = c.register_connection(0);
    auto alice = c.register_connection(1);
    auto bob = c.register_connection(2);
    c.set_device(1, device(1, "alice"), log.sink());
    c.set_device(2, device(2, "bob"), log.sink());

    c.broadcast(core::new_clip("x"));
    c.disconnect(device(1, "").fingerprint());
    c.disconnect("nobody");
    EXPECT_EQ(drain(anonymous), (std::vector<std::string>{"send"}));
    EXPECT_EQ(drain(alice), (std::vector<std::string>{"send", "close"}));
    EXPECT_EQ(drain(bob), (std::vector<std::string>{"send"}));

    c.close_all();
    for (auto* r : {&anonymous, &alice, &bob})
        EXPECT_EQ(drain(*r), (std::vector<std::string>{"close"}));
    // A connection that registers during shutdown is closed at once.
    auto late = c.register_connection(3);
    EXPECT_EQ(drain(late), (std::vector<std::string>{"close"}));
}

TEST(Connections, ConnectedIsSentOnAuthenticationAndOnTheEndOfAnAuthenticatedEntry) {
    Connections c;
    test::EventLog log;
    auto a = c.register_connection(0);
    auto b = c.register_connection(1);
    c.set_device(0, device(7, "twin"), log.sink());
    c.set_device(1, device(7, "twin"), log.sink());
    c.set_device(42, device(9, "gone"), log.sink());  // unknown id: Connected all the same
    c.unregister(5, log.sink());                      // unknown id: nothing
    auto anonymous = c.register_connection(2);
    c.unregister(2, log.sink());  // never authenticated: nothing
    c.unregister(0, log.sink());
    c.unregister(1, log.sink());

    // The twin is one phone on two connections: listed once per connection.
    std::vector<std::size_t> sizes;
    for (const auto& e : log.snapshot())
        sizes.push_back(std::get<event::Connected>(e).devices.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 2, 1, 0}));
    EXPECT_EQ(c.size(), 0u);
}

TEST(Connections, SendsFailOnceTheConnectionTaskIsGone) {
    Connections c;
    std::shared_ptr<ConnectionQueue> queue;
    {
        OutboundReceiver r = c.register_connection(0);
        queue = r.queue();
    }
    c.broadcast(core::new_clip("dropped"));  // skipped without error
    EXPECT_FALSE(queue->push(Outbound{outbound::Close{}}));
    EXPECT_EQ(queue->try_pop(), std::nullopt);
}

// A phone may hold several connections; each is listed, and a copy of its
// key on another connection never ends one of them.
TEST(Connections, APhoneIsListedOncePerConnection) {
    Connections c;
    test::EventLog log;
    std::vector<OutboundReceiver> receivers;
    for (ConnectionId id = 0; id < 3; ++id) receivers.push_back(c.register_connection(id));
    c.set_device(0, device(3, "phone"), log.sink());
    c.set_device(1, device(3, "phone"), log.sink());
    c.set_device(2, device(4, "other"), log.sink());
    EXPECT_EQ(c.connected_devices().size(), 3u);
    for (auto& r : receivers) EXPECT_TRUE(drain(r).empty());
}

// The bytes of every broadcast queued for an authenticated connection that
// has not proven its key are counted before they are queued, and the
// command says so; proven and anonymous ones are not counted.
TEST(Connections, BytesQueuedForUnprovenConnectionsAreCounted) {
    std::vector<std::pair<ConnectionId, std::size_t>> counted;
    Connections c(
        [&counted](ConnectionId id, std::size_t bytes) { counted.emplace_back(id, bytes); });
    test::EventLog log;
    auto unproven = c.register_connection(0);
    auto proven = c.register_connection(1);
    auto anonymous = c.register_connection(2);  // drops what it is sent, uncounted
    c.set_device(0, device(1, "listener"), log.sink());
    c.set_device(1, device(2, "phone"), log.sink());
    proven.control()->proven = true;
    const std::string text(1000, 'a');
    c.broadcast(core::new_clip(text));
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].first, 0u);
    EXPECT_GT(counted[0].second, text.size());
    auto sent = unproven.queue()->try_pop();
    ASSERT_TRUE(sent && std::holds_alternative<Outbound>(*sent));
    EXPECT_TRUE(std::get<outbound::Send>(std::get<Outbound>(*sent)).counted);
    EXPECT_EQ(drain(proven), (std::vector<std::string>{"send"}));
    EXPECT_EQ(drain(anonymous), (std::vector<std::string>{"send"}));
}

TEST(Connections, OnlyConnectionsPairingUnderAGoneTokenAreClosed) {
    Connections c;
    auto old_token = c.register_connection(0);
    auto new_token = c.register_connection(1);
    auto paired = c.register_connection(2);
    c.set_pairing(0, 5);
    c.set_pairing(1, 6);
    c.set_pairing(2, 5);
    c.set_device(2, device(1, "paired"), {});  // no longer pairing
    c.close_stale_pairing(6);
    EXPECT_EQ(drain(old_token), (std::vector<std::string>{"close"}));
    EXPECT_TRUE(drain(new_token).empty());
    EXPECT_TRUE(drain(paired).empty());
}

}  // namespace
}  // namespace vesk::server

namespace vesk::server {
namespace {

// A task that holds its Registration from before the entry is made leaves
// no entry behind, whatever is thrown after it, and its phone's end is told.
TEST(Connections, ARegistrationGoesWithItsHolderWhateverIsThrown) {
    auto c = std::make_shared<Connections>();
    test::EventLog log;
    try {
        Registration held(c, 7, log.sink());
        auto receiver = c->register_connection(7);
        c->set_device(7, device(1, "phone"), log.sink());
        throw std::runtime_error("after the registration");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(c->size(), 0u);
    auto events = log.snapshot();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::get<event::Connected>(events.back()).devices.empty());
}

}  // namespace
}  // namespace vesk::server
