// The application's rules, headless: fakes for the tray, the service channels
// and the clipboard; the real Session, view state and QR bitmap.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "app/app.hpp"
#include "vesk/core/encoding.hpp"
#include "vesk/core/random.hpp"
#include "vesk/test_support/memory_store.hpp"

namespace vesk::desktop {
namespace {

using server::ServerEvent;

// Reads from a queue it does not own. The pointer leads to the fixture's deque, so a test can push
// events after boot() and the next tick finds them. An empty queue answers nullopt instead of
// blocking.
struct FakeEvents final : ServiceEvents {
    std::deque<ServerEvent>* queue;
    explicit FakeEvents(std::deque<ServerEvent>* q) : queue(q) {}
    std::optional<ServerEvent> try_receive() override {
        if (queue->empty()) return std::nullopt;
        // Copied before the pop, because front() returns a reference that pop_front() would leave
        // dangling.
        ServerEvent e = queue->front();
        queue->pop_front();
        return e;
    }
};

// Records what the App sends, in order. Setting `open` to false plays a closed channel: send()
// then returns false and records nothing, so `sent` holds accepted commands only.
struct FakeCommands final : ServiceCommands {
    std::vector<server::ServiceCommand> sent;
    bool open = true;
    bool send(server::ServiceCommand command) override {
        if (!open) return false;
        sent.push_back(std::move(command));
        return true;
    }
};

// Keeps each write with its sensitive flag, so a test can check both the order and the marking.
// read() gives an empty snapshot, so nothing here ever looks like text copied by the user.
struct FakeClipboard final : platform::ClipboardAccess {
    std::vector<std::pair<std::string, bool>> writes;
    platform::ClipboardSnapshot read() override { return {}; }
    bool write(std::string_view text, bool sensitive) override {
        writes.emplace_back(std::string(text), sensitive);
        return true;
    }
};

// Ids as a menu would give them; 99 belongs to no item.
constexpr MenuItemId STATUS = 1, PAIRING = 2, PHONES = 3, QUIT = 4, SYSTEM = 5, LIGHT = 6, DARK = 7;

// The tray is handed over to the App, so what it records goes through pointers into the fixture.
// The tests read `statuses` and `checked` there without needing access to the tray itself.
struct FakeTray final : Tray {
    TrayItems ids{
        STATUS,
        PAIRING,
        PHONES,
        QUIT,
        {{{Appearance::System, SYSTEM}, {Appearance::Light, LIGHT}, {Appearance::Dark, DARK}}}};
    std::vector<std::string>* statuses;
    std::map<MenuItemId, bool>* checked;
    FakeTray(std::vector<std::string>* s, std::map<MenuItemId, bool>* c)
        : statuses(s), checked(c) {}
    const TrayItems& items() const override { return ids; }
    // Appends even when the text is unchanged, so the tests can count the calls as well as read
    // the last label.
    void set_status(const std::string& text) override { statuses->push_back(text); }
    void set_checked(MenuItemId item, bool on) override { (*checked)[item] = on; }
};

// The real store's rules; `on_add` stands for its save (two fsyncs of
// devices.json), which runs after the code is taken and before Paired.
struct SavingStore final : core::DeviceStore {
    test_support::MemoryStore devices;
    // A pointer to the fixture's function, not a copy: the store is moved into the Session during
    // boot(), and a test can still install its hook afterwards.
    std::function<void()>* on_add;
    SavingStore(std::vector<core::TrustedDevice> d, std::function<void()>* hook)
        : devices(std::move(d)), on_add(hook) {}
    std::vector<core::TrustedDevice> list() const override { return devices.list(); }
    void add(core::TrustedDevice device) override {
        devices.add(std::move(device));
        // Runs on the thread that called add(), once the device is in the list. An empty function
        // is skipped, which is the case in every test that sets no hook.
        if (*on_add) (*on_add)();
    }
    void forget(std::string_view fingerprint) override { devices.forget(fingerprint); }
};

// The Network List Manager as the App sees it: whatever the test sets, and
// how often it was asked.
struct FakeProfiles final : platform::NetworkProfiles {
    platform::NetworkProfile answer;
    int asked = 0;
    platform::NetworkProfile current() override {
        ++asked;
        return answer;
    }
};

// The seed fills the whole public key, so different seeds give different keys and the same seed
// and name give equal devices.
core::TrustedDevice device(std::uint8_t seed, std::string name) {
    core::TrustedDevice d;
    d.public_key.fill(seed);
    d.name = std::move(name);
    // This lies 9800 seconds before the fixed clock that boot() installs (1741400000), so the
    // pairing is in the past for the App.
    d.paired_at = 1741390200;  // 7 March 2025
    return d;
}

// Holds both ends of every seam. A test sets the fields it needs, calls boot(), then drives the
// App through tick(), listen() or update() and reads the tasks returned. `app` is declared last
// and so destroyed first, while the queues and vectors that its fakes point to still exist.
class AppTest : public ::testing::Test {
protected:
    std::deque<ServerEvent> events;
    std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<LockedClipboardLogic> shared = std::make_shared<LockedClipboardLogic>();
    std::shared_ptr<core::Session> session;
    MenuClicks clicks;
    std::vector<std::string> statuses;
    std::map<MenuItemId, bool> checked;
    std::vector<Appearance> saved;
    // Read at each attempt to make the tray, not at boot(), so a test may set or clear it between
    // ticks.
    std::optional<std::string> tray_failure;
    // Copied into the parts by boot(), so it must be set before the call; a later change does not
    // reach the running App.
    std::optional<std::string> clipboard_error;
    int tray_attempts = 0;
    std::function<void()> on_add;
    std::shared_ptr<const core::Identity> identity;
    std::shared_ptr<FakeProfiles> profiles = std::make_shared<FakeProfiles>();
    std::optional<FirewallZones> firewalld;
    std::vector<std::string> lan = {"eth0"};
    bool set_network_seams = true;
    std::unique_ptr<App> app;

    // May be called several times in one test. Each call replaces the session, the identity and
    // the App, but leaves `events`, `statuses`, `checked` and `saved` as they were, so a test that
    // compares whole vectors has to clear them itself.
    void boot(std::vector<std::string> args = {"vesk"},
              std::vector<core::TrustedDevice> devices = {}) {
        session = std::make_shared<core::Session>(std::make_unique<SavingStore>(devices, &on_add));
        identity = std::make_shared<const core::Identity>(core::random_array<32>());
        AppParts parts;
        parts.events = std::make_unique<FakeEvents>(&events);
        parts.commands = commands;
        parts.session = session;
        parts.identity = identity;
        parts.host_name = "bureau";
        // Taken from the session rather than from the argument, so the view starts from the same
        // list as the store.
        parts.devices = session->list_devices();
        parts.pending_windows = parse_command_line(args);
        parts.appearance = Appearance::System;
        parts.writer = std::make_shared<ClipboardWriter>(shared, clipboard);
        // Counts the attempt before it can fail, so `tray_attempts` covers failures and successes
        // alike.
        parts.make_tray = [this](Appearance a) -> Result<std::unique_ptr<Tray>, std::string> {
            ++tray_attempts;
            if (tray_failure)
                return Result<std::unique_ptr<Tray>, std::string>::failure(*tray_failure);
            auto tray = std::make_unique<FakeTray>(&statuses, &checked);
            // Sets the initial marks as a real menu would: with System, entry 5 becomes true and
            // entries 6 and 7 false. Later changes come through set_checked().
            for (auto& [appearance, id] : tray->ids.appearance) checked[id] = appearance == a;
            return std::unique_ptr<Tray>(std::move(tray));
        };
        parts.lan_hosts = [] { return std::vector<std::string>{"192.168.1.20"}; };
        parts.save_appearance = [this](Appearance a) { saved.push_back(a); };
        // A fixed clock, so nothing the App derives from the time varies between runs.
        parts.now = [] { return std::int64_t{1741400000}; };
        parts.clipboard_error = clipboard_error;
        // With the flag off, the three members keep their defaults, which stands for a platform
        // where neither the network profile, the firewall nor the interfaces can be asked.
        if (set_network_seams) {
            parts.network_profiles = profiles;
            // This lambda and the next capture the fixture and return its current value when
            // called, so a change made after boot() is seen the next time the App asks.
            parts.firewall = [this] { return firewalld; };
            parts.lan_interfaces = [this] { return lan; };
        }
        app = std::make_unique<App>(std::move(parts), clicks);
    }

    // Pushes the clicks first, then sends one Tick, so the clicks are waiting when the update runs
    // and are handled in the order given. The tasks returned are those of this single tick.
    Tasks tick(std::initializer_list<MenuItemId> clicked = {}) {
        for (MenuItemId id : clicked) clicks.push(id);
        return app->update(msg::Tick{});
    }

    // Queues the event and ticks at once. Windows held back until the server listens therefore
    // show up in the tasks returned here, not in those of a later tick.
    Tasks listen(std::uint16_t port = 47823) {
        events.push_back(server::event::Listening{port});
        return tick();
    }

    // Looks the window up by kind in the App's own record. One match is enough, since the App
    // keeps at most one window of each kind; nullopt means that none is recorded.
    std::optional<WindowId> window_of(WindowKind kind) const {
        for (const auto& [id, k] : app->windows())
            if (k == kind) return id;
        return std::nullopt;
    }

    // Extracts the `t` parameter of a pairing link and decodes it. Requiring `?` or `&` before it
    // keeps a longer name that ends in t from matching. A value that does not decode gives an
    // empty vector, which the callers' size or token checks then catch.
    static std::vector<std::uint8_t> token_of(const std::string& link) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(link, m, std::regex("[?&]t=([^&]+)"))) << link;
        return core::decode_b64(m[1].str()).value_or(std::vector<std::uint8_t>{});
    }
};

// Each argument must equal a flag exactly: another case, an added value, a single dash or a
// surrounding space makes it something else, and it is ignored without an error. Repeats are kept
// here; it is the App that later folds them into one window.
TEST(CommandLine, FlagsAreWholeCaseSensitiveAndInOrder) {
    using K = WindowKind;
    const struct {
        std::vector<std::string> args;
        std::vector<WindowKind> kinds;
    } cases[] = {
        {{"vesk"}, {}},
        {{"vesk", "--telephones", "--appairage"}, {K::PhonesWindow, K::PairingWindow}},
        {{"vesk", "--appairage", "--telephones", "--appairage"},
         {K::PairingWindow, K::PhonesWindow, K::PairingWindow}},
        {{"vesk", "--Appairage", "--TELEPHONES", "--appairage=1", "-appairage", "appairage",
          " --telephones", "--telephones "},
         {}},
        {{"--appairage"}, {K::PairingWindow}},  // the program path is compared too
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_command_line(c.args), c.kinds) << ::testing::PrintToString(c.args);
    }
}

// The command line asks for pairing twice, but two tasks come out, not three: the second request
// finds its window already recorded. The phones window waits as well, although it could be shown
// without a server.
TEST_F(AppTest, BothFlagsOpenInOrderOnceTheServerListens) {
    boot({"vesk", "--telephones", "--appairage", "--appairage"});
    EXPECT_TRUE(tick().empty());  // still starting
    const Tasks tasks = listen();
    ASSERT_EQ(tasks.size(), 2u);
    const auto& first = std::get<task::OpenWindow>(tasks[0]);
    const auto& second = std::get<task::OpenWindow>(tasks[1]);
    EXPECT_EQ(first.kind, WindowKind::PhonesWindow);
    EXPECT_EQ(second.kind, WindowKind::PairingWindow);
    // Tasks and later messages such as WindowClosed name a window by its id alone, so two windows
    // must not share one.
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(app->title(first.id), PHONES_TITLE);
    EXPECT_EQ(app->title(second.id), PAIRING_TITLE);
    EXPECT_EQ(app->title(12345), PHONES_TITLE);  // an unknown id
    // The list is emptied once served; otherwise the next tick would ask for the same windows
    // again.
    EXPECT_TRUE(app->pending_windows().empty());
}

// Pending windows wait for Listening, and a failure is not that: they stay in the list. A click on
// the menu takes another path, where the phones window needs no server but the pairing window
// does, since its link carries the port.
TEST_F(AppTest, FailedServerNeverOpensPendingWindowsButTheMenuStillOpensPhones) {
    boot({"vesk", "--telephones", "--appairage"});
    events.push_back(server::event::Failed{"Address already in use"});
    EXPECT_TRUE(tick().empty());
    EXPECT_EQ(app->pending_windows().size(), 2u);
    EXPECT_EQ(statuses.back(), "Erreur réseau : Address already in use");
    EXPECT_TRUE(tick({PAIRING}).empty());
    const Tasks tasks = tick({PHONES});
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(std::get<task::OpenWindow>(tasks[0]).kind, WindowKind::PhonesWindow);
    // No port is known after a failure, so the line ends at the host name, without the "· port"
    // part it has once the server listens.
    EXPECT_EQ(app->phones_view().network_line, "Visible sur le réseau local comme « bureau »");
}

// A click made too early is dropped rather than remembered: listen() opens nothing afterwards, and
// a second click is needed. This differs from the command line flags, which are kept until the
// server is ready.
TEST_F(AppTest, PairingWhileStartingDoesNothingThenOpensWithAFreshOffer) {
    boot();
    EXPECT_TRUE(tick({PAIRING}).empty());
    EXPECT_FALSE(session->pairing_pending());
    EXPECT_FALSE(app->view_state().pairing_link);

    // A port other than the default shows that the link and the network line take it from the
    // event and not from a constant.
    listen(50000);
    const Tasks tasks = tick({PAIRING});
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(std::get<task::OpenWindow>(tasks[0]).kind, WindowKind::PairingWindow);
    EXPECT_TRUE(session->pairing_pending());
    const std::string link = app->view_state().pairing_link.value();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(link.rfind("vesk://pair?", 0), 0u) << link;
    EXPECT_NE(link.find("p=50000"), std::string::npos) << link;
    EXPECT_NE(link.find("h=192.168.1.20"), std::string::npos) << link;
    EXPECT_EQ(token_of(link).size(), 32u);
    const PairingViewData view = app->pairing_view();
    ASSERT_NE(view.qr, nullptr);
    EXPECT_FALSE(view.code_copied);
    // Each module of the code is 8 pixels wide, so the width must be a multiple of 8 whatever the
    // length of the link.
    EXPECT_EQ(view.qr->bitmap.width % 8, 0u);  // scale 8
    EXPECT_EQ(view.qr->bitmap.width, view.qr->bitmap.height);
    EXPECT_EQ(app->phones_view().network_line,
              "Visible sur le réseau local comme « bureau » · port 50000");
}

// Four clicks in one tick give two tasks. If a window were recorded only when the toolkit shows
// it, the second click of each pair would still find none and ask for another.
TEST_F(AppTest, NoSecondWindowOfAKind) {
    boot();
    listen();
    // Two requests in one tick: the window is recorded before it appears.
    Tasks tasks = tick({PAIRING, PAIRING, PHONES, PHONES});
    ASSERT_EQ(tasks.size(), 2u);
    const std::string link = *app->view_state().pairing_link;
    // The same guard covers the direct message, not just the menu clicks.
    EXPECT_TRUE(app->update(msg::OpenWindow{WindowKind::PairingWindow}).empty());
    EXPECT_TRUE(tick({PHONES, PAIRING}).empty());
    EXPECT_EQ(*app->view_state().pairing_link, link);  // no new offer either
    EXPECT_EQ(app->windows().size(), 2u);
}

// The offer lives as long as its window: closing ends it in the session, the view state and the
// image together, and opening again draws a new token.
TEST_F(AppTest, ReopeningThePairingWindowGivesANewLinkAndKillsTheOldToken) {
    boot();
    listen();
    tick({PAIRING});
    const WindowId first = window_of(WindowKind::PairingWindow).value();
    const std::string old_link = *app->view_state().pairing_link;
    // Image ids grow with each new code. A view can compare the id to know that the picture
    // changed without comparing pixels.
    const std::uint64_t old_image = app->pairing_view().qr->id;

    EXPECT_TRUE(app->update(msg::WindowClosed{first}).empty());
    EXPECT_FALSE(session->pairing_pending());
    EXPECT_FALSE(app->view_state().pairing_link);
    EXPECT_EQ(app->pairing_view().qr, nullptr);
    EXPECT_TRUE(app->update(msg::WindowClosed{first}).empty());  // unknown now: nothing

    const Tasks tasks = app->update(msg::OpenWindow{WindowKind::PairingWindow});
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_NE(std::get<task::OpenWindow>(tasks[0]).id, first);
    const std::string new_link = *app->view_state().pairing_link;
    EXPECT_NE(new_link, old_link);
    EXPECT_GT(app->pairing_view().qr->id, old_image);
    // Any check empties the pending slot, even a failing one. That is why the new token cannot be
    // tested right after this line, and why the window is closed and opened once more below.
    EXPECT_FALSE(session->take_and_check_token(token_of(old_link)));
    // The check took the slot; a fresh window proves the new token pairs.
    app->update(msg::WindowClosed{std::get<task::OpenWindow>(tasks[0]).id});
    app->update(msg::OpenWindow{WindowKind::PairingWindow});
    EXPECT_TRUE(session->take_and_check_token(token_of(*app->view_state().pairing_link)));
}

TEST_F(AppTest, AWrongAttemptGivesTheOpenWindowANewCode) {
    boot();
    listen();
    tick({PAIRING});
    // Sets the copied mark beforehand, so that the check further down proves the renewal clears
    // it: the mark would otherwise refer to a link that no longer pairs.
    app->update(msg::CopyPairingCode{});
    const std::string shown = *app->view_state().pairing_link;
    const std::uint64_t image = app->pairing_view().qr->id;

    // A phone's Pair with a wrong code takes the pending one with it.
    std::vector<std::uint8_t> wrong = token_of(shown);
    // Flipping one bit keeps the token at 32 bytes, so it is refused for its content and not for
    // its length.
    wrong[0] ^= 1;
    EXPECT_FALSE(session->take_and_check_token(wrong));
    // The renewal happens inside the tick and yields no task: the window is already open, and only
    // the data it shows changes.
    EXPECT_TRUE(tick().empty());

    // The window stays open and shows a code that pairs, as its footnote says.
    EXPECT_TRUE(window_of(WindowKind::PairingWindow));
    const std::string renewed = *app->view_state().pairing_link;
    EXPECT_NE(renewed, shown);
    EXPECT_GT(app->pairing_view().qr->id, image);
    EXPECT_FALSE(app->pairing_view().code_copied);
    EXPECT_TRUE(tick().empty());
    EXPECT_EQ(*app->view_state().pairing_link, renewed);  // once, not on every tick
    EXPECT_TRUE(session->take_and_check_token(token_of(renewed)));
}

// A phone pairs with the code shown, through a real channel on its own
// thread. The desktop takes the code, saves devices.json and only then
// reports Paired: a tick in that gap must not read the empty slot as a
// refused attempt and draw a second code that nobody can use.
TEST_F(AppTest, ARightCodeDrawsNoSecondOneWhileThePairingIsSaved) {
    boot();
    listen();
    tick({PAIRING});
    const WindowId pairing = window_of(WindowKind::PairingWindow).value();
    const std::string shown = *app->view_state().pairing_link;
    const std::uint64_t image = app->pairing_view().qr->id;

    // Fixed nonces let the test work out the phone's side by itself. Both sides must feed the same
    // two nonces into the key derivation, or the sealed frame below would not open.
    constexpr core::HandshakeNonce desktop_nonce{7};
    // Built on the same session as the App, so the token taken by this channel is the one the App
    // has on offer.
    core::PeerChannel channel("bureau", identity, session, [] { return desktop_nonce; });
    const core::SecretKey phone_secret = core::random_array<32>();
    const core::HandshakeNonce phone_nonce{9};
    const std::string hello = R"({"t":"hello","v":1,"pk":")" +
                              core::encode_b64(core::public_key_of(phone_secret)) + R"(","n":")" +
                              core::encode_b64(phone_nonce) + R"(","name":"Pixel"})";
    ASSERT_EQ(channel.on_text(hello).size(), 1u);
    ASSERT_EQ(channel.state(), core::PeerChannel::State::Pairing);
    // The phone's half of the exchange: its own secret with the desktop's public key, and the
    // phone's nonce before the desktop's. The result must match what the channel derived from the
    // hello.
    const auto keys =
        core::derive_keys(phone_secret, core::public_key_of(*identity), phone_nonce, desktop_nonce);
    ASSERT_TRUE(keys);
    // The phone sends with the c2s key, the direction in which the channel opens incoming frames.
    core::CipherState sending(keys->c2s);
    const std::string pair = core::to_envelope_json(core::Pair{token_of(shown)});
    const auto frame =
        sending.seal({reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()});

    // Two one-shot signals that fix the order between the threads: `saving` tells the test that
    // the token is taken and the save has begun, `ticked` tells the phone's thread that it may
    // finish. No sleep is needed, so the gap is hit on every run.
    std::promise<void> saving, ticked;
    // Called from add() on the phone's thread, which it holds there until the tick is done. It
    // refers to locals of this test, so the thread must be joined before they go out of scope.
    on_add = [&] {
        saving.set_value();
        ticked.get_future().wait();
    };
    core::PeerActions answer;
    std::thread phone([&] { answer = channel.on_binary(frame); });
    saving.get_future().wait();
    // The gap: the code is taken and the save runs.
    const Tasks in_gap = tick();
    // In the gap the values are only copied, and they are checked after the join. An ASSERT that
    // returned here, or a value() that threw, would destroy a std::thread still joinable and end
    // the whole test program; hence value_or and the null test on the image.
    const std::string link_in_gap = app->view_state().pairing_link.value_or("");
    const std::uint64_t image_in_gap = app->pairing_view().qr ? app->pairing_view().qr->id : 0;
    const bool pending_in_gap = session->pairing_pending();
    ticked.set_value();
    // The join also makes `answer` safe to read: the phone's thread writes it, and this thread
    // looks at it only once that thread has ended.
    phone.join();

    EXPECT_TRUE(in_gap.empty());
    EXPECT_EQ(link_in_gap, shown);
    EXPECT_EQ(image_in_gap, image);
    // The slot really was empty during the tick, so the unchanged link and image are not explained
    // by a code still pending.
    EXPECT_FALSE(pending_in_gap);
    ASSERT_EQ(answer.size(), 2u);
    const auto* paired = std::get_if<core::action::Paired>(&answer[0]);
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(paired->device.name, "Pixel");

    // Paired closes the window; no code is pending at any point after.
    events.push_back(server::event::Paired{paired->device});
    const Tasks tasks = tick();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(std::get<task::CloseWindow>(tasks[0]).id, pairing);
    EXPECT_FALSE(session->pairing_pending());
    EXPECT_FALSE(app->view_state().pairing_link);
    // Until the toolkit reports the close, the window is still recorded with no code pending. The
    // tick that follows makes sure this state does not draw a new one.
    app->update(msg::WindowClosed{pairing});
    tick();
    EXPECT_FALSE(session->pairing_pending());
    EXPECT_FALSE(app->view_state().pairing_link);
    EXPECT_EQ(app->pairing_view().qr, nullptr);
}

// Only the pairing window owns the offer. The close must be matched by window id, or closing the
// phones window would cancel a code that is still on screen.
TEST_F(AppTest, ClosingThePhonesWindowKeepsTheOffer) {
    boot();
    listen();
    tick({PAIRING, PHONES});
    app->update(msg::WindowClosed{window_of(WindowKind::PhonesWindow).value()});
    EXPECT_TRUE(session->pairing_pending());
    EXPECT_TRUE(app->view_state().pairing_link);
}

// A successful pairing asks for two things in this order: close the pairing window, then open the
// phones window. The link and the image are gone at once, before the toolkit reports the close.
TEST_F(AppTest, PairingCompletedClosesPairingAndOpensPhones) {
    boot();
    listen();
    tick({PAIRING});
    const WindowId pairing = window_of(WindowKind::PairingWindow).value();
    events.push_back(server::event::Paired{device(9, "Pixel")});
    Tasks tasks = tick();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(std::get<task::CloseWindow>(tasks[0]).id, pairing);
    EXPECT_EQ(std::get<task::OpenWindow>(tasks[1]).kind, WindowKind::PhonesWindow);
    EXPECT_EQ(app->pairing_view().qr, nullptr);
    EXPECT_FALSE(app->view_state().pairing_link);
    // The toolkit then reports the close, which ends the offer.
    app->update(msg::WindowClosed{pairing});
    EXPECT_FALSE(session->pairing_pending());

    // With the phones window already open only the close remains.
    tick({PAIRING});
    events.push_back(server::event::Paired{device(10, "Galaxy")});
    tasks = tick();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<task::CloseWindow>(tasks[0]));
}

// The phone leaves the store and the view, and a Disconnect goes out so that a live connection
// does not outlast the pairing. The command travels through the service channel, so no task is
// returned to the toolkit.
TEST_F(AppTest, ForgetRemovesThePhoneAndDisconnectsIt) {
    const auto a = device(1, "A"), b = device(2, "B");
    boot({"vesk"}, {a, b});
    ASSERT_EQ(app->view_state().devices.size(), 2u);
    EXPECT_TRUE(app->update(msg::ForgetPhone{a.fingerprint()}).empty());
    EXPECT_EQ(session->list_devices(), std::vector<core::TrustedDevice>{b});
    EXPECT_EQ(app->view_state().devices, std::vector<core::TrustedDevice>{b});
    ASSERT_EQ(commands->sent.size(), 1u);
    EXPECT_EQ(std::get<server::command::Disconnect>(commands->sent[0]).fingerprint,
              a.fingerprint());
    // A closed channel drops the command; the store and view still follow.
    commands->open = false;
    app->update(msg::ForgetPhone{b.fingerprint()});
    EXPECT_TRUE(app->view_state().devices.empty());
}

// Without a link there is nothing to copy, so the message gives no task and does not set the mark.
// With one, the text handed to the toolkit is the exact link behind the QR code.
TEST_F(AppTest, CopyPairingCodeGoesThroughTheToolkitOnlyWithALink) {
    boot();
    EXPECT_TRUE(app->update(msg::CopyPairingCode{}).empty());
    EXPECT_FALSE(app->code_copied());
    listen();
    tick({PAIRING});
    const Tasks tasks = app->update(msg::CopyPairingCode{});
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(std::get<task::WriteClipboard>(tasks[0]).text, *app->view_state().pairing_link);
    EXPECT_TRUE(app->pairing_view().code_copied);
    // Not through the writer, so the monitor judges it like any copied text.
    EXPECT_TRUE(clipboard->writes.empty());
    // The shared logic has not remembered the link either. A text remembered there is taken for
    // one already handled, so the monitor would stay silent about it.
    EXPECT_FALSE(shared->last());
    // A new offer clears the mark.
    app->update(msg::WindowClosed{window_of(WindowKind::PairingWindow).value()});
    app->update(msg::OpenWindow{WindowKind::PairingWindow});
    EXPECT_FALSE(app->code_copied());
}

// Quit wins over the whole tick: the PHONES click before it loses its task, the PAIRING click
// after it is not served, and the events are not read. So clicks are handled before events, and a
// caller finds Quit alone.
TEST_F(AppTest, QuitDropsTheRestOfTheTick) {
    boot();
    listen();
    events.push_back(server::event::Connected{{device(3, "C")}});
    const Tasks tasks = tick({PHONES, QUIT, PAIRING});
    EXPECT_EQ(tasks, Tasks{task::Quit{}});
    EXPECT_EQ(events.size(), 1u);  // left unread
}

// boot() alone makes no tray; the first tick does. From then on every tick sets the label, changed
// or not, which is why the two ticks before listening leave the same text twice.
TEST_F(AppTest, TrayIsMadeOnceAndItsStatusFollowsEveryTick) {
    boot();
    EXPECT_FALSE(app->has_tray());
    tick();
    tick();
    EXPECT_EQ(tray_attempts, 1);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Démarrage…", "Démarrage…"}));
    listen();
    EXPECT_EQ(statuses.back(), "En attente du téléphone");
    // The same device twice stands for two connections. The status names each of them and does not
    // merge equal names, hence "C, C".
    events.push_back(server::event::Connected{{device(3, "C"), device(3, "C")}});
    tick({STATUS, 99});  // neither does anything
    EXPECT_EQ(statuses.back(), "Connecté à C, C");
    EXPECT_TRUE(saved.empty());
    // An idle tick sets the same label again, and moves no revision.
    const std::size_t shown = statuses.size();
    // The revision tells the views that something changed. It has to stay still on an idle tick,
    // or they would be redrawn on every one.
    const std::uint64_t revision = app->revision();
    tick();
    ASSERT_EQ(statuses.size(), shown + 1);
    EXPECT_EQ(statuses.back(), "Connecté à C, C");
    EXPECT_EQ(app->revision(), revision);
}

TEST_F(AppTest, TrayFailureIsKeptShownAndNeverRetried) {
    boot();
    // Set after boot() and still in time, because the tray is first attempted in the tick that
    // listen() runs.
    tray_failure = "no notification area";
    listen();
    clicks.push(PHONES);  // discarded: there is no menu
    EXPECT_TRUE(tick().empty());
    tick();
    EXPECT_EQ(tray_attempts, 1);
    EXPECT_EQ(app->tray_error(), "no notification area");
    EXPECT_EQ(app->phones_view().tray_error_line,
              "Icône de barre des tâches indisponible : no notification area");
    EXPECT_TRUE(statuses.empty());
}

// A panel that comes up after Vesk: the shell asks for another attempt, and
// the next tick makes the tray with the status of the moment.
TEST_F(AppTest, TrayFailureIsRetriedOnlyWhenAskedAndThenShowsTheStatus) {
    boot();
    tray_failure = "no notification area";
    listen();
    // Only marks that another attempt is wanted; the attempt itself is made by the next tick. The
    // first one took place in listen(), so the count goes from 1 to 2 here.
    app->retry_tray();
    tick();
    EXPECT_EQ(tray_attempts, 2);
    EXPECT_EQ(app->tray_error(), "no notification area");

    tray_failure.reset();
    app->retry_tray();
    tick();
    EXPECT_TRUE(app->has_tray());
    EXPECT_FALSE(app->tray_error());
    EXPECT_FALSE(app->phones_view().tray_error_line);
    // One entry and no more: the statuses of the ticks without a tray were not kept, and the new
    // tray gets the current one alone.
    EXPECT_EQ(statuses, (std::vector<std::string>{"En attente du téléphone"}));
    app->retry_tray();  // a tray is there: nothing to do
    tick();
    EXPECT_EQ(tray_attempts, 3);
}

// Each case runs twice, with the error and without. The error is appended after " · ", so the
// connection status can be read in both runs, even when it is a network error itself.
TEST_F(AppTest, AClipboardErrorShowsBesideTheConnectionStatusNeverInItsPlace) {
    const std::string error = "Presse-papiers indisponible : aucun affichage Wayland ni X11";
    const struct {
        const char* what;
        std::vector<ServerEvent> happen;
        std::string status;
    } cases[] = {
        {"starting", {}, "Démarrage…"},
        {"listening", {server::event::Listening{47823}}, "En attente du téléphone"},
        {"connected",
         {server::event::Listening{47823}, server::event::Connected{{device(3, "C")}}},
         "Connecté à C"},
        {"network error",
         {server::event::Failed{"Address already in use"}},
         "Erreur réseau : Address already in use"},
    };
    for (const auto& c : cases) {
        // The vector outlives each boot(), so without this a label from the run before could
        // satisfy the check on back().
        statuses.clear();
        clipboard_error = error;
        boot();
        events.assign(c.happen.begin(), c.happen.end());
        tick();
        EXPECT_EQ(statuses.back(), c.status + " · " + error) << c.what;
        // And without a clipboard error, the status alone.
        statuses.clear();
        clipboard_error.reset();
        boot();
        events.assign(c.happen.begin(), c.happen.end());
        tick();
        EXPECT_EQ(statuses.back(), c.status) << c.what;
    }
}

// The first boot() serves to create the session; its App is replaced below by one that has no
// identity and no events. The tray and the phones window must work in that state, while pairing
// waits for attach_service() and then for Listening.
TEST_F(AppTest, WhileTheKeyIsAwaitedTheStatusSaysSoAndTheServerComesLater) {
    boot({"vesk", "--appairage"});
    // Boot as on Linux: no key, no events, the tray first.
    AppParts parts;
    parts.commands = commands;
    parts.session = session;
    parts.host_name = "bureau";
    parts.pending_windows = parse_command_line(std::vector<std::string>{"vesk", "--appairage"});
    parts.writer = std::make_shared<ClipboardWriter>(shared, clipboard);
    parts.make_tray = [this](Appearance) -> Result<std::unique_ptr<Tray>, std::string> {
        return std::unique_ptr<Tray>(std::make_unique<FakeTray>(&statuses, &checked));
    };
    parts.save_appearance = [](Appearance) {};
    parts.awaiting_key = true;
    app = std::make_unique<App>(std::move(parts), clicks);
    statuses.clear();
    EXPECT_TRUE(tick().empty());
    EXPECT_TRUE(app->has_tray());
    EXPECT_EQ(statuses.back(), "En attente du trousseau");
    // A second start asks for the phones window and the pairing window: the
    // first opens now, the second waits for the server.
    const Tasks asked = app->request_windows({WindowKind::PhonesWindow, WindowKind::PairingWindow});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(std::get<task::OpenWindow>(asked[0]).kind, WindowKind::PhonesWindow);

    // Supplies what boot left out. The status moves to the ordinary starting text at the next
    // tick, before any event has arrived.
    app->attach_service(std::make_shared<const core::Identity>(core::random_array<32>()),
                        std::make_unique<FakeEvents>(&events));
    tick();
    EXPECT_EQ(statuses.back(), "Démarrage…");
    const Tasks opened = listen();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(std::get<task::OpenWindow>(opened[0]).kind, WindowKind::PairingWindow);
    EXPECT_EQ(statuses.back(), "En attente du téléphone");
    EXPECT_TRUE(app->view_state().pairing_link);
}

// request_windows() follows the same rules as the menu: a window already recorded gives no second
// task, and pairing opens at once here because the server is listening.
TEST_F(AppTest, ASecondStartOpensThePhonesWindowOnceAndPairingOnlyWhenListening) {
    boot();
    listen();
    Tasks first = app->request_windows({WindowKind::PhonesWindow});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(app->request_windows({WindowKind::PhonesWindow}).empty());  // already open
    Tasks pairing = app->request_windows({WindowKind::PairingWindow});
    ASSERT_EQ(pairing.size(), 1u);
    EXPECT_EQ(std::get<task::OpenWindow>(pairing[0]).kind, WindowKind::PairingWindow);
}

// The App keeps the three marks exclusive by itself, setting the chosen one and clearing the
// others. The starting marks come from the tray as it was made.
TEST_F(AppTest, AppearanceChecksExactlyOneAndSavesEveryChoice) {
    boot();
    tick();
    EXPECT_EQ(checked, (std::map<MenuItemId, bool>{{SYSTEM, true}, {LIGHT, false}, {DARK, false}}));
    tick({DARK});
    EXPECT_EQ(app->appearance(), Appearance::Dark);
    EXPECT_EQ(checked, (std::map<MenuItemId, bool>{{SYSTEM, false}, {LIGHT, false}, {DARK, true}}));
    // Choosing the current appearance again still saves it, so three clicks in total give three
    // entries in `saved`.
    tick({SYSTEM, SYSTEM});
    EXPECT_EQ(checked, (std::map<MenuItemId, bool>{{SYSTEM, true}, {LIGHT, false}, {DARK, false}}));
    EXPECT_EQ(saved,
              (std::vector<Appearance>{Appearance::Dark, Appearance::System, Appearance::System}));
}

// A received text reaches the clipboard, where the monitor would see it as new and send it back to
// the phones. Remembering it first closes that loop. Both texts arrive in one tick and are written
// in order, each with its own sensitive flag.
TEST_F(AppTest, ReceivedTextIsWrittenAfterBeingRememberedSoItIsNotEchoed) {
    const auto phone = device(4, "Pixel");
    boot({"vesk"}, {phone});
    listen();
    events.push_back(server::event::Clip{core::Clip{"id1", "mot de passe", true}, phone});
    events.push_back(server::event::Clip{core::Clip{"id2", "bonjour", false}, phone});
    EXPECT_TRUE(tick().empty());
    EXPECT_EQ(clipboard->writes, (std::vector<std::pair<std::string, bool>>{{"mot de passe", true},
                                                                            {"bonjour", false}}));
    EXPECT_EQ(shared->last(), "bonjour");
    // The monitor now reads the very text that was just written. It equals the remembered one, so
    // the cycle has nothing to send.
    EXPECT_FALSE(monitor_cycle(*shared, {{"text/plain"}, "bonjour"}));
    EXPECT_EQ(app->view_state().notice->text, "Texte reçu de Pixel");
}

// The monitor thread ends at its first send on a closed channel.
TEST(Monitor, EndsWhenTheCommandChannelIsClosed) {
    // Gives a new text on each read ("text 0", "text 1" and so on), so every cycle has something
    // to send and the closed channel is met at the first one.
    struct Changing final : platform::ClipboardAccess {
        int n = 0;
        platform::ClipboardSnapshot read() override { return {{}, "text " + std::to_string(n++)}; }
        bool write(std::string_view, bool) override { return false; }
    };
    auto commands = std::make_shared<FakeCommands>();
    commands->open = false;
    auto clipboard = std::make_shared<Changing>();
    std::thread monitor(run_monitor, std::make_shared<LockedClipboardLogic>(), clipboard, commands,
                        MonitorOptions{std::chrono::milliseconds(1), {}});
    monitor.join();  // returns: the first text was new and its send failed
    // One read means the loop stopped at the failed send. Had it gone on, the 1 ms interval would
    // have brought more reads, and the join above would not have returned.
    EXPECT_EQ(clipboard->n, 1);
}

// Asked to stop, the polling monitor wakes from its sleep at once, reads
// nothing more, and its thread ends having let go of all it held: the exit
// of the program waits for that (the command sender closes the channel).
TEST(Monitor, AStopWakesItAndItsThreadEndsHoldingNothing) {
    struct Counting final : platform::ClipboardAccess {
        // The counter is shared, not a plain member, because the clipboard object is expected to
        // be destroyed before the test reads the count.
        std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
        platform::ClipboardSnapshot read() override {
            ++*reads;
            return {{}, "texte"};
        }
        bool write(std::string_view, bool) override { return false; }
    };
    auto clipboard = std::make_shared<Counting>();
    auto reads = clipboard->reads;
    auto commands = std::make_shared<FakeCommands>();
    // Weak pointers watch the two objects without keeping them alive, so expired() shows whether
    // the monitor has released the last reference.
    std::weak_ptr<platform::ClipboardAccess> held_clipboard = clipboard;
    std::weak_ptr<ServiceCommands> held_commands = commands;
    MonitorOptions options;
    options.interval = std::chrono::hours(1);  // only the stop can wake it
    options.stop = std::make_shared<MonitorStop>();
    // Copied out before the options are moved away; without this the test would have no handle
    // left to request the stop.
    auto stop = options.stop;
    // The clipboard and the commands are moved in, so the test keeps no strong reference of its
    // own. One left here would keep both objects alive and make the expired() checks fail.
    core::WatchedThread monitor =
        start_monitor(std::make_shared<LockedClipboardLogic>(), std::move(clipboard),
                      std::move(commands), std::move(options));
    EXPECT_FALSE(monitor.ended());
    stop->request();
    while (!monitor.ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The monitor sleeps for its interval before the first read, and a stop during that sleep ends
    // the loop, so no read happens at all.
    EXPECT_EQ(*reads, 0);
    EXPECT_TRUE(held_clipboard.expired());
    EXPECT_TRUE(held_commands.expired());
}

}  // namespace
}  // namespace vesk::desktop

namespace vesk::desktop {
namespace {

// firewalld with the default zone "public" holding eth0's traffic; `rules`
// for it, none for the others unless given.
FirewallZones public_zone(std::optional<ZoneRules> rules) {
    FirewallZones zones;
    zones.default_zone = "public";
    zones.interfaces["public"] = {"eth0"};
    if (rules) zones.rules["public"] = *rules;
    return zones;
}

// Follows one notice through its life: silent before Listening, then shown in both places, kept
// beside a connected phone, and dropped on the tick after the profile changes. The App asks again
// as it runs, so no restart is needed.
TEST_F(AppTest, PublicNetworkIsSaidInTheTrayAndTheWindowWhileItLasts) {
    boot();
    profiles->answer = {platform::NetworkCategory::public_network, "Wi-Fi Café"};
    tick();
    // Nothing is said before the server listens: there is no port to reach.
    EXPECT_EQ(statuses.back(), "Démarrage…");
    EXPECT_FALSE(app->phones_view().reach);
    listen();
    EXPECT_EQ(statuses.back(), "En attente du téléphone · Réseau public : téléphones bloqués");
    auto reach = app->phones_view().reach;
    ASSERT_TRUE(reach);
    EXPECT_EQ(reach->title, "Réseau public : les téléphones ne peuvent pas joindre Vesk");
    EXPECT_EQ(reach->detail,
              "Windows bloque les connexions entrantes sur le réseau « Wi-Fi Café ». Rends-le "
              "privé dans les paramètres réseau.");
    EXPECT_TRUE(reach->opens_network_settings);
    EXPECT_FALSE(reach->command);
    // The control hands Windows' settings page to the system.
    EXPECT_EQ(app->update(msg::OpenNetworkSettings{}), Tasks{task::OpenUrl{"ms-settings:network"}});
    // Still said beside a connected phone (another phone may be kept out).
    events.push_back(server::event::Connected{{device(1, "Pixel")}});
    tick();
    EXPECT_EQ(statuses.back(), "Connecté à Pixel · Réseau public : téléphones bloqués");
    // The user makes the network private: the next tick drops the notice and
    // tells the views to redraw.
    const std::uint64_t before = app->revision();
    profiles->answer = {platform::NetworkCategory::private_network, {}};
    tick();
    EXPECT_EQ(statuses.back(), "Connecté à Pixel");
    EXPECT_FALSE(app->phones_view().reach);
    // The phones and the connection did not change in this tick, so the revision has to move for
    // the notice alone; otherwise the window would go on showing it.
    EXPECT_GT(app->revision(), before);
    // An unchanged answer moves nothing: idle ticks stay idle.
    const std::uint64_t idle = app->revision();
    tick();
    EXPECT_EQ(app->revision(), idle);
}

// An empty name must not leave empty quotation marks in the sentence, so the detail has a second
// wording that names no network.
TEST_F(AppTest, PublicNetworkWithoutANameIsSaidWithoutOne) {
    profiles->answer = {platform::NetworkCategory::public_network, ""};  // as Wine answers
    boot();
    listen();
    EXPECT_EQ(app->phones_view().reach->detail,
              "Windows bloque les connexions entrantes sur ce réseau public. Rends-le privé dans "
              "les paramètres réseau.");
}

// A name is given in each case to show that it is the category that decides. An unknown category
// counts as nothing to report, not as a public network.
TEST_F(AppTest, NetworkCategoriesThatSayNothing) {
    for (auto category :
         {platform::NetworkCategory::not_applicable, platform::NetworkCategory::unknown,
          platform::NetworkCategory::private_network}) {
        profiles->answer = {category, "Maison"};
        boot();
        listen();
        EXPECT_EQ(statuses.back(), "En attente du téléphone");
        EXPECT_FALSE(app->phones_view().reach);
    }
}

// A zone that names neither the service nor the port is reported as closed. On port 47823 the
// command adds the `vesk` service; on another port it adds that port by number.
TEST_F(AppTest, ClosedFirewallZoneGivesTheReadmeCommandOrThePortsOwn) {
    firewalld = public_zone(ZoneRules{"default", {"ssh", "mdns"}, {}});
    boot();
    listen();
    EXPECT_EQ(statuses.back(), "En attente du téléphone · Pare-feu : port 47823 fermé");
    auto reach = app->phones_view().reach;
    ASSERT_TRUE(reach);
    EXPECT_EQ(reach->title, "Le pare-feu bloque les téléphones");
    EXPECT_EQ(reach->detail,
              "La zone « public » de firewalld n'ouvre pas le port 47823. Pour l'ouvrir :");
    const std::string readme =
        "sudo firewall-cmd --permanent --add-service=vesk --add-service=mdns && sudo "
        "firewall-cmd --reload";
    EXPECT_EQ(reach->command, readme);
    EXPECT_FALSE(reach->opens_network_settings);
    EXPECT_EQ(app->update(msg::CopyFirewallCommand{}), Tasks{task::WriteClipboard{readme}});
    // Opened as the README says: the notice goes on the next tick.
    firewalld->rules["public"].services.push_back("vesk");
    tick();
    EXPECT_EQ(statuses.back(), "En attente du téléphone");
    EXPECT_FALSE(app->phones_view().reach);
    // The copy follows the notice: once that is gone there is no command, and the message gives no
    // task instead of copying an outdated one.
    EXPECT_TRUE(app->update(msg::CopyFirewallCommand{}).empty());
    // firewalld stops: nothing to say either.
    firewalld.reset();
    tick();
    EXPECT_FALSE(app->phones_view().reach);

    // On a fallback port the service does not help: the command names the port.
    firewalld = public_zone(ZoneRules{"default", {"vesk"}, {}});
    boot();
    listen(47824);
    EXPECT_EQ(statuses.back(), "En attente du téléphone · Pare-feu : port 47824 fermé");
    EXPECT_EQ(app->phones_view().reach->command,
              "sudo firewall-cmd --permanent --add-port=47824/tcp --add-service=mdns && sudo "
              "firewall-cmd --reload");
}

// When the zone cannot be read the port may well be open, so the wording stays conditional and the
// tray keeps quiet. A connected phone is proof enough that the port can be reached, and the hint
// goes, unlike the notice for a public network.
TEST_F(AppTest, UnreadableFirewallZoneIsAHintInTheWindowOnlyWhileNoPhoneIsHere) {
    firewalld = public_zone(std::nullopt);
    boot();
    listen();
    // Not certain, so the tray says nothing of it.
    EXPECT_EQ(statuses.back(), "En attente du téléphone");
    auto reach = app->phones_view().reach;
    ASSERT_TRUE(reach);
    EXPECT_EQ(reach->title, "firewalld est actif");
    EXPECT_EQ(reach->detail,
              "Si les téléphones ne trouvent pas Vesk, la zone « public » bloque peut-être le "
              "port 47823. Pour l'ouvrir :");
    ASSERT_TRUE(reach->command);
    events.push_back(server::event::Connected{{device(1, "Pixel")}});
    tick();
    EXPECT_FALSE(app->phones_view().reach);
}

// Both causes hold here, since an empty ZoneRules opens nothing. There is room for one notice, and
// the network profile comes first.
TEST_F(AppTest, PublicNetworkIsSaidBeforeTheFirewall) {
    profiles->answer = {platform::NetworkCategory::public_network, "Gare"};
    firewalld = public_zone(ZoneRules{});
    boot();
    listen();
    EXPECT_EQ(app->phones_view().reach->title,
              "Réseau public : les téléphones ne peuvent pas joindre Vesk");
}

// The answer is taken when an offer is made, so the line in the window is renewed by closing and
// reopening it, as the test does after the interface returns.
TEST_F(AppTest, PairingWindowSaysWhenNoLocalNetworkWasFound) {
    lan.clear();  // only loopback, or only a VPN
    boot();
    listen();
    ASSERT_EQ(tick({PAIRING}).size(), 1u);
    EXPECT_TRUE(app->pairing_view().no_local_network);
    // The network comes back: a new offer (a new opening) no longer says so.
    lan = {"wlan0"};
    app->update(msg::WindowClosed{*window_of(WindowKind::PairingWindow)});
    ASSERT_EQ(tick({PAIRING}).size(), 1u);
    EXPECT_FALSE(app->pairing_view().no_local_network);

    // Where the interfaces are not known, nothing is claimed.
    set_network_seams = false;
    boot();
    listen();
    tick({PAIRING});
    EXPECT_FALSE(app->pairing_view().no_local_network);
}

}  // namespace
}  // namespace vesk::desktop
