// The registry on its own: which entries get which command, and which
// changes produce Connected.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesk::server
