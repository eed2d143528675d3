// The listener, the connection loop and the registry over real loopback sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <set>
#include <stdexcept>
#include <thread>

#include "support.hpp"
#include "vesk/server/server.hpp"

namespace vesk::server {
namespace {

using test::EventLog;
using test::Phone;
using test::Received;

bool is_clip(const Received& r, const std::string& text) {
    auto* c = r.message ? std::get_if<core::Clip>(&*r.message) : nullptr;
    return c != nullptr && c->text == text;
}

// A server on its own io_context with two worker threads.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = std::make_shared<core::Session>(std::make_unique<test_support::MemoryStore>());
        identity = std::make_shared<core::Identity>(core::random_array<32>());
        for (int i = 0; i < 2; ++i) workers.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        server.reset();
        work.reset();
        io.stop();
        for (auto& t : workers) t.join();
    }
    ServerConfig config(std::uint16_t port = 0) {
        return ServerConfig{"Bureau", identity, session, port, false, log.sink()};
    }
    void start() {
        auto s = Server::start(io, config());
        ASSERT_TRUE(s) << s.error().message();
        server = std::move(*s);
    }
    // A phone already in the store, connected and authenticated.
    void connect_trusted(Phone& phone) {
        session->add_device(phone.device());
        phone.connect(server->port());
        ASSERT_EQ(std::get<std::string>(phone.hello()), "trusted");
    }
    void wait_connected(std::size_t n) {
        log.wait([&](const auto& ev) {
            return !ev.empty() && std::holds_alternative<event::Connected>(ev.back()) &&
                   std::get<event::Connected>(ev.back()).devices.size() == n;
        });
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::vector<std::thread> workers;
    std::shared_ptr<core::Session> session;
    std::shared_ptr<core::Identity> identity;
    EventLog log;
    std::unique_ptr<Server> server;
};

TEST_F(ServerTest, PortZeroGivesARealPortAndATakenPortIsAnError) {
    start();
    EXPECT_NE(server->port(), 0);
    auto second = Server::start(io, config(server->port()));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::address_in_use);
    EXPECT_FALSE(server->advertised());
}

TEST_F(ServerTest, AnyPathIsAcceptedAndAnUnauthenticatedPhoneReceivesNothing) {
    start();
    Phone phone;
    phone.connect(server->port(), "/any/path?x=1");
    while (server->connections()->size() != 1) std::this_thread::yield();
    EXPECT_EQ(server->connections()->ids(), std::vector<ConnectionId>{0});  // first id is 0
    server->broadcast(core::new_clip("not for you"));
    // The broadcast is queued before the Hello, so the refusal is the first
    // thing the phone can get.
    EXPECT_EQ(std::get<int>(phone.hello()), core::CLOSE_NOT_TRUSTED);
    while (server->connections()->size() != 0) std::this_thread::yield();
    EXPECT_TRUE(log.snapshot().empty()) << "a connection that never authenticated sends no event";
}

TEST_F(ServerTest, TrustedPhoneExchangesClipsAndPingsReachOnlyTheWebSocketLayer) {
    start();
    Phone phone;
    connect_trusted(phone);
    wait_connected(1);

    std::atomic<int> pongs{0};
    phone.set_control_callback([&](auto kind) {
        if (kind == test::websocket::frame_type::pong) ++pongs;
    });
    phone.ping_frame();  // answered by Beast; the PeerChannel would close on it
    server->broadcast(core::new_clip("desk → phone"));
    EXPECT_TRUE(is_clip(phone.receive(), "desk → phone"));

    core::Clip clip{"id-1", "phone → desk", true};
    phone.send(clip);
    phone.send(core::Ping{});
    auto r = phone.receive();
    ASSERT_TRUE(r.message);
    EXPECT_TRUE(std::holds_alternative<core::Pong>(*r.message));
    // The server read the ping before the sealed Ping, so its pong came first.
    EXPECT_EQ(pongs.load(), 1);
    auto events = log.wait([](const auto& ev) { return EventLog::count<event::Clip>(ev) == 1; });
    auto it = std::find_if(events.begin(), events.end(),
                           [](const auto& e) { return std::holds_alternative<event::Clip>(e); });
    ASSERT_NE(it, events.end());
    EXPECT_EQ(std::get<event::Clip>(*it), (event::Clip{clip, phone.device()}));
}

TEST_F(ServerTest, PairingReportsPairedThenConnectedBeforeThePhoneHearsPaired) {
    start();
    auto token = session->begin_pairing();
    Phone phone("Pixel");
    phone.connect(server->port());
    ASSERT_EQ(std::get<std::string>(phone.hello()), "pairing");
    phone.send(core::Pair{token});
    auto r = phone.receive();
    ASSERT_TRUE(r.message);
    EXPECT_EQ(std::get<core::Paired>(*r.message).name, "Bureau");
    // The events were sent before the frame left, so they are already there.
    auto events = log.snapshot();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<event::Paired>(events[0]));
    EXPECT_EQ(std::get<event::Paired>(events[0]).device.public_key, phone.public_key());
    EXPECT_EQ(std::get<event::Connected>(events[1]).devices.size(), 1u);
}

TEST_F(ServerTest, DisconnectClosesBothConnectionsOfAPhoneConnectedTwice) {
    start();
    Phone a("Twice"), other("Other");
    Phone b("Twice", a);
    connect_trusted(a);
    // A frame from it opens: proven, so a second connection of its key does
    // not take its place.
    a.send(core::Ping{});
    ASSERT_TRUE(a.receive().message);
    connect_trusted(b);
    connect_trusted(other);
    // One phone on two connections is listed once.
    wait_connected(2);
    while (server->connections()->size() != 3) std::this_thread::yield();

    std::string upper = a.fingerprint();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    server->disconnect(upper);                         // exact, case-sensitive match only
    server->disconnect(a.fingerprint().substr(0, 8));  // no prefix match
    server->broadcast(core::new_clip("after no-op disconnects"));
    for (Phone* p : {&a, &b, &other}) EXPECT_TRUE(is_clip(p->receive(), "after no-op disconnects"));

    const std::size_t before = log.snapshot().size();
    server->disconnect(a.fingerprint());
    for (Phone* p : {&a, &b}) {
        Received r = p->receive();
        EXPECT_EQ(r.close_code, core::CLOSE_NOT_TRUSTED);
        EXPECT_EQ(r.close_reason, "");
    }
    auto events = log.wait([&](const auto& ev) { return ev.size() == before + 2; });
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(std::get<event::Connected>(events.back()).devices,
              std::vector<core::TrustedDevice>{other.device()});
    server->broadcast(core::new_clip("still here"));
    EXPECT_TRUE(is_clip(other.receive(), "still here"));
}

TEST_F(ServerTest, ShutdownClosesEveryConnectionWith4403) {
    start();
    Phone trusted("Trusted"), waiting("Waiting");
    connect_trusted(trusted);
    waiting.connect(server->port());
    wait_connected(1);
    while (server->connections()->size() != 2) std::this_thread::yield();
    auto connections = server->connections();

    server.reset();
    for (Phone* p : {&trusted, &waiting}) {
        Received r = p->receive();
        EXPECT_EQ(r.close_code, core::CLOSE_NOT_TRUSTED);
        EXPECT_EQ(r.close_reason, "");
    }
    wait_connected(0);
    EXPECT_EQ(EventLog::count<event::Connected>(log.snapshot()), 2u);
    while (connections->size() != 0) std::this_thread::yield();
}

// Every connection seals the same shared envelope with its own key. Phones
// that connect and authenticate while large clips are being broadcast get
// only whole clips, each opening with their own key, in broadcast order.
TEST_F(ServerTest, PhonesJoiningDuringBroadcastsGetOnlyWholeClipsInOrder) {
    start();
    constexpr int PHONES = 8, CLIPS = 40;
    constexpr std::size_t SIZE = 128 * 1024;
    auto text_of = [](int k) {
        return std::to_string(k) + ":" + std::string(SIZE, static_cast<char>('a' + k % 26));
    };
    std::vector<std::unique_ptr<Phone>> phones;
    for (int i = 0; i < PHONES; ++i) {
        phones.push_back(std::make_unique<Phone>("Phone " + std::to_string(i)));
        session->add_device(phones.back()->device());
    }
    std::atomic<int> faults{0}, finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < PHONES; ++i) {
        threads.emplace_back([&, i] {
            Phone& p = *phones[static_cast<std::size_t>(i)];
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * i));
            p.connect(server->port());
            auto status = p.hello();
            if (!std::holds_alternative<std::string>(status) ||
                std::get<std::string>(status) != "trusted") {
                ++faults;
                return;
            }
            for (int last = -1;;) {
                Received r = p.receive();
                auto* clip = r.message ? std::get_if<core::Clip>(&*r.message) : nullptr;
                if (clip == nullptr) {  // torn, unopenable or the connection ended
                    ++faults;
                    return;
                }
                if (clip->text == "end") break;
                const int k = std::stoi(clip->text);
                if (k <= last || clip->text != text_of(k)) ++faults;
                last = k;
            }
            ++finished;
            p.close();
        });
    }
    for (int k = 0; k < CLIPS; ++k) {
        server->broadcast(core::new_clip(text_of(k)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    log.wait(
        [&](const auto&) { return server->connections()->connected_devices().size() == PHONES; });
    server->broadcast(core::new_clip("end"));
    for (auto& t : threads) t.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(finished.load(), PHONES);
}

TEST_F(ServerTest, HundredPhonesConnectClipAndDisconnectInParallel) {
    start();
    constexpr int N = 100;
    std::vector<std::unique_ptr<Phone>> phones;
    for (int i = 0; i < N; ++i) {
        phones.push_back(std::make_unique<Phone>("Phone " + std::to_string(i)));
        session->add_device(phones.back()->device());
    }
    std::atomic<int> received{0}, failures{0};
    std::atomic<bool> broadcast_sent{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        threads.emplace_back([&, i] {
            Phone& p = *phones[static_cast<std::size_t>(i)];
            p.connect(server->port());
            if (std::get<std::string>(p.hello()) != "trusted") ++failures;
            p.send(core::Clip{"id-" + std::to_string(i), "clip " + std::to_string(i), false});
            // Every phone waits for the one broadcast, then leaves.
            if (is_clip(p.receive(), "to everyone")) ++received;
            if (i % 2 == 0)
                p.close();
            else
                p.drop();
        });
    }
    // Broadcast once every phone is authenticated (clips may still be in flight).
    log.wait([&](const auto&) { return server->connections()->connected_devices().size() == N; });
    server->broadcast(core::new_clip("to everyone"));
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(received.load(), N);

    auto events = log.wait([&](const auto& ev) {
        return EventLog::count<event::Clip>(ev) == N &&
               EventLog::count<event::Connected>(ev) == 2 * N;
    });
    std::set<std::string> clips;
    for (const auto& e : events)
        if (auto* c = std::get_if<event::Clip>(&e)) {
            EXPECT_EQ(c->clip.text, "clip " + c->clip.id.substr(3));
            EXPECT_EQ(c->from.name, "Phone " + c->clip.id.substr(3));
            clips.insert(c->clip.id);
        }
    EXPECT_EQ(clips.size(), std::size_t{N});
    EXPECT_EQ(EventLog::count<event::Connected>(events), 2u * N);
    while (server->connections()->size() != 0) std::this_thread::yield();
    EXPECT_TRUE(server->connections()->connected_devices().empty());
}

TEST_F(ServerTest, SilentPhonesAreClosedAndCappedAndMessagesAreBounded) {
    auto c = config();
    c.hello_timeout = std::chrono::milliseconds(300);
    c.max_unproven = 2;
    auto s = Server::start(io, std::move(c));
    ASSERT_TRUE(s);
    server = std::move(*s);

    // Two silent phones fill the places; a third takes the oldest one's,
    // which is dropped without a close frame; the two left are closed with
    // 4400 once their time is up.
    Phone silent1, silent2, third;
    silent1.connect(server->port());
    silent2.connect(server->port());
    third.connect(server->port());
    EXPECT_EQ(silent1.receive().close_code, 0);
    EXPECT_EQ(silent2.receive().close_code, core::CLOSE_PROTOCOL_ERROR);
    EXPECT_EQ(third.receive().close_code, core::CLOSE_PROTOCOL_ERROR);

    // Before the Hello: a message one byte over the bound gets 1009.
    Phone big;
    big.connect(server->port());
    big.send_text(std::string(HELLO_MESSAGE_MAX + 1, ' '));
    EXPECT_EQ(big.receive().close_code, 1009);

    // Authenticated: a clip of the largest size, every byte escaped, arrives;
    // a message one byte over the bound gets 1009. The Hello's deadline no
    // longer applies.
    Phone phone;
    connect_trusted(phone);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::string worst(core::MAX_SYNC_BYTES, '\x01');
    phone.send(core::Clip{"id", worst, false});
    auto events = log.wait([](const auto& ev) { return EventLog::count<event::Clip>(ev) == 1; });
    phone.send_binary(std::vector<std::uint8_t>(PHONE_MESSAGE_MAX + 1, 0));
    EXPECT_EQ(phone.receive().close_code, 1009);
}

}  // namespace
}  // namespace vesk::server

namespace vesk::server {
namespace {

// An exception inside a connection's task ends that connection alone: it is
// still unregistered (its phone no longer listed) and its socket closed, and
// the server goes on serving.
TEST_F(ServerTest, AnExceptionInAConnectionStillUnregistersIt) {
    auto c = config();
    auto sink = log.sink();
    c.events = [sink](ServerEvent e) {
        if (auto* clip = std::get_if<event::Clip>(&e); clip && clip->clip.text == "boom")
            throw std::runtime_error("an event sink that fails");
        sink(std::move(e));
    };
    auto s = Server::start(io, std::move(c));
    ASSERT_TRUE(s);
    server = std::move(*s);
    Phone phone;
    connect_trusted(phone);
    wait_connected(1);
    phone.send(core::Clip{"id", "boom", false});
    log.wait([&](const auto&) { return server->connections()->size() == 0; });
    ASSERT_EQ(server->connections()->size(), 0u);
    wait_connected(0);
    EXPECT_EQ(phone.receive().close_code, 0);  // dropped, no close frame

    Phone next;
    connect_trusted(next);
    wait_connected(1);
}

}  // namespace
}  // namespace vesk::server

#include <boost/asio/ip/tcp.hpp>

#include "serve_socket.hpp"

namespace vesk::server {
namespace {

// Once a sealed frame of the phone has opened, the registry no longer counts
// what it queues for the connection among the unproven bytes: the task sets
// that on the real path, not a test by hand.
TEST_F(ServerTest, AFrameThatOpensMakesTheConnectionProvenInTheRegistry) {
    std::mutex mutex;
    std::vector<std::size_t> counted;
    auto connections = std::make_shared<Connections>([&](ConnectionId, std::size_t bytes) {
        std::lock_guard lock(mutex);
        counted.push_back(bytes);
    });
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    Phone phone;
    session->add_device(phone.device());
    std::thread dial([&] { phone.connect(acceptor.local_endpoint().port()); });
    auto socket = acceptor.accept();
    detail::serve_socket(io, config(), connections, socket.release(), 0);
    dial.join();
    ASSERT_EQ(std::get<std::string>(phone.hello()), "trusted");
    wait_connected(1);
    auto counted_now = [&] {
        std::lock_guard lock(mutex);
        return counted.size();
    };
    // Welcomed on a key sent in clear: counted.
    connections->broadcast(core::new_clip("avant"));
    EXPECT_EQ(counted_now(), 1u);
    EXPECT_TRUE(is_clip(phone.receive(), "avant"));
    // A sealed clip from the phone opens: proven, no longer counted.
    phone.send(core::Clip{"id", "du téléphone", false});
    log.wait([](const auto& ev) { return EventLog::count<event::Clip>(ev) == 1; });
    connections->broadcast(core::new_clip("après"));
    EXPECT_TRUE(is_clip(phone.receive(), "après"));
    EXPECT_EQ(counted_now(), 1u);
}

}  // namespace
}  // namespace vesk::server
