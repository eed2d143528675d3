/*
 * Plays the phone against the desktop's PeerChannel and checks the actions the channel answers and
 * the state it lands in. Phone::hello goes to on_text, Phone::accept turns the welcome into keys,
 * and sealed frames then go to on_binary, whose binary answers the phone can open. Channels of one
 * test share a Session, which holds the trusted devices and the one pending token, so trust or
 * begin_pairing must come before the hello that depends on it. A table walks the states by kind of
 * action and close code; named cases then check names, counters, frame bytes and the store on
 * disk. The last tests work on the token alone, on a race between threads, and on the pairing URI
 * and clock helpers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <thread>

#include "temp_folder.hpp"
#include "vesk/core/encoding.hpp"
#include "vesk/core/overloaded.hpp"
#include "vesk/core/session.hpp"

namespace vesk::core {
namespace {

using test::TempFolder;
using State = PeerChannel::State;

// Fixed so that a welcome can be compared byte for byte; channel() hands it to each PeerChannel as
// its source of nonces.
constexpr HandshakeNonce DESKTOP_NONCE = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,
                                          0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF};

// Seed 1 gives the bytes 7, 8, 9 and on; seed 200 gives 1400 mod 256 = 120, then 121 and on. Since
// 7 is odd, two different seeds never share a first byte, so the phones of a test and the
// desktop's identity, seed 200, keep different secrets.
SecretKey secret_of(std::uint8_t seed) {
    SecretKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 7 + i);
    return k;
}

// A view and not a copy: the text must outlive its use. A temporary passed straight into seal
// lives until that whole expression ends, which is long enough.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The phone side of a connection, built from the core's own primitives.
struct Phone {
    // Declared before public_key because members are initialised in this order, and the
    // constructor computes public_key from secret.
    SecretKey secret;
    PublicKey public_key;
    // Filled with the seed by the constructor, so a phone's hello is the same on each run. It goes
    // into derive_keys with the desktop's nonce.
    HandshakeNonce nonce{};
    std::string name;
    // Both directions stay empty until accept has run, so seal, seal_raw and open must not be
    // called before it. The phone seals with c2s and opens with s2c, the reverse of the desktop.
    std::optional<CipherState> sending;    // c2s
    std::optional<CipherState> receiving;  // s2c
    std::string status;                    // of the welcome

    Phone(std::uint8_t seed, std::string phone_name)
        : secret(secret_of(seed)), public_key(public_key_of(secret)), name(std::move(phone_name)) {
        nonce.fill(seed);
    }

    // The defaults give a hello the desktop accepts in form; a test changes one argument to see
    // that one field refused, such as "Hello" for the type or 2 for the version.
    std::string hello(std::string t = "hello", std::uint32_t v = 1) const {
        boost::json::object o;
        o["t"] = t;
        o["v"] = v;
        o["pk"] = encode_b64(public_key);
        o["n"] = encode_b64(nonce);
        o["name"] = name;
        return boost::json::serialize(o);
    }

    // Reads the desktop's welcome and derives the phone's half of the keys.
    void accept(const PeerActions& actions) {
        // A fatal assertion returns from accept only, not from the test that called it, and it
        // needs a function returning void. That is why accept stores what it learns in members.
        ASSERT_FALSE(actions.empty());
        const auto* text = std::get_if<action::SendText>(&actions.front());
        ASSERT_NE(text, nullptr);
        auto welcome = boost::json::parse(text->text).as_object();
        status = welcome.at("status").as_string().c_str();
        auto desktop_pk = decode_b64(welcome.at("pk").as_string().c_str());
        auto desktop_nonce = decode_b64(welcome.at("n").as_string().c_str());
        // The sizes are checked before the copies below, which write into fixed arrays of 32 and
        // 16 bytes and would run past their end on longer input.
        ASSERT_TRUE(desktop_pk && desktop_pk->size() == 32);
        ASSERT_TRUE(desktop_nonce && desktop_nonce->size() == 16);
        PublicKey dpk{};
        HandshakeNonce dn{};
        std::copy(desktop_pk->begin(), desktop_pk->end(), dpk.begin());
        std::copy(desktop_nonce->begin(), desktop_nonce->end(), dn.begin());
        // The phone passes its own secret with the desktop's public key, but the nonces stay in
        // the order phone, desktop. No keys come back when the derivation refuses its input, hence
        // the check.
        auto keys = derive_keys(secret, dpk, nonce, dn);
        ASSERT_TRUE(keys.has_value());
        sending.emplace(keys->c2s);
        receiving.emplace(keys->s2c);
    }

    // Each call uses up one counter of the sending direction, even if the frame is never
    // delivered. Frames must therefore reach the desktop in the order they were sealed.
    std::vector<std::uint8_t> seal(const Message& m) {
        return sending->seal(bytes_of(to_envelope_json(m)));
    }
    // Skips to_envelope_json, so a text that is no valid envelope still arrives in a frame that
    // opens properly. The desktop then has only the envelope to object to.
    std::vector<std::uint8_t> seal_raw(std::string_view text) {
        return sending->seal(bytes_of(text));
    }

    // Opens a desktop frame and returns the message in it.
    std::optional<Message> open(const PeerAction& action) {
        // Empty for an action that is no binary frame as well as for a frame that does not open,
        // so comparing the result with an expected Message fails cleanly in both cases.
        const auto* bin = std::get_if<action::SendBinary>(&action);
        if (bin == nullptr) return std::nullopt;
        auto plain = receiving->open(bin->bytes);
        if (!plain) return std::nullopt;
        return from_envelope(*plain);
    }
};

// The counter sits in bytes 4 to 11 of the frame, highest byte first: 00 00 00 00 00 00 01 02
// reads as 1 * 256 + 2 = 258. An action that is no SendBinary makes std::get throw, which fails
// the test.
std::uint64_t frame_counter(const PeerAction& action) {
    const auto& bytes = std::get<action::SendBinary>(action).bytes;
    std::uint64_t c = 0;
    for (int i = 4; i < 12; ++i) c = (c << 8) | bytes[static_cast<std::size_t>(i)];
    return c;
}

class SessionTest : public ::testing::Test {
protected:
    // The order of the members matters: file is built from dir, and session loads file.
    // Destruction runs the other way, so the folder outlives the session that uses it.
    TempFolder dir;
    std::filesystem::path file = dir / "devices.json";
    std::shared_ptr<const Identity> identity = std::make_shared<const Identity>(secret_of(200));
    std::shared_ptr<Session> session = std::make_shared<Session>(TrustedStore::load(file));

    // Each channel has its own state and keys but shares the fixture's identity and session. A
    // token taken through one channel is therefore gone for the others.
    PeerChannel channel() {
        return PeerChannel("Bureau", identity, session, [] { return DESKTOP_NONCE; });
    }
    // The default stored name differs from the names the phones put in their hello, so a test can
    // tell which of the two the desktop reports.
    void trust(const Phone& phone, std::string stored_name = "stored name") {
        session->add_device(TrustedDevice{phone.public_key, std::move(stored_name), 1000});
    }
    // Loads the file again instead of asking the session, so it shows what was really written and
    // not what is held in memory.
    std::vector<TrustedDevice> on_disk() const { return TrustedStore::load(file)->list(); }
};

// ------------------------------------------------------------ transition table

enum class Kind { SendText, SendBinary, Close, Paired, Authenticated, ClipReceived };

// What the table compares of an action: its kind, and the close code, which stays 0 for the kinds
// other than Close.
struct Act {
    Kind kind;
    std::uint16_t code = 0;
    friend bool operator==(const Act&, const Act&) = default;
};

// Lets a failed comparison print readable values: the expected CLOSE_4403 shows as "kind 2 code
// 4403", since Close is third in Kind and counting starts at 0.
std::ostream& operator<<(std::ostream& os, const Act& a) {
    return os << "kind " << static_cast<int>(a.kind) << " code " << a.code;
}

// A new kind of action fails to compile here until the table knows it.
Kind kind_of(const PeerAction& action) {
    return std::visit(Overloaded{
                          [](const action::SendText&) { return Kind::SendText; },
                          [](const action::SendBinary&) { return Kind::SendBinary; },
                          [](const action::Close&) { return Kind::Close; },
                          [](const action::Paired&) { return Kind::Paired; },
                          [](const action::Authenticated&) { return Kind::Authenticated; },
                          [](const action::ClipReceived&) { return Kind::ClipReceived; },
                      },
                      action);
}

// Keeps the order of the actions but drops their payload. A clip and its text thus become a bare
// ClipReceived, and the named cases have to check the contents.
std::vector<Act> summary(const PeerActions& actions) {
    std::vector<Act> out;
    for (const auto& a : actions) {
        const Kind kind = kind_of(a);
        const auto* close = std::get_if<action::Close>(&a);
        out.push_back({kind, close != nullptr ? close->code : std::uint16_t{0}});
    }
    return out;
}

// The state a row wants before its input arrives. The loop brings the channel there with real
// messages, since the state is not set from outside.
enum class Start { AwaitingHello, Pairing, Established, Closed };

// The three input types choose the call under test: Text goes to on_text, Binary to on_binary and
// Send to send.
struct Text {
    std::string text;
};
struct Binary {
    std::vector<std::uint8_t> bytes;
};
struct Send {
    Message message;
};
using Input = std::variant<Text, Binary, Send>;

// One step of the channel: a start state, what the session knows, one input, then the expected
// state and actions. For Pairing, trusted must be false and token true; for Established, trusted
// must be true, or the hello that sets up the row leads elsewhere.
struct Row {
    const char* what;
    Start start;
    bool trusted;  // phone in the store
    bool token;    // pairing token pending
    // A function and not a ready value, because a sealed frame needs the keys the phone gets while
    // the row is being set up, and the token is new for each row that has one.
    std::function<Input(Phone&, const std::vector<std::uint8_t>& token)> input;
    State next;
    std::vector<Act> actions;
};

// In the rows below, 4400 answers input that is malformed or out of place, 4403 a phone or a
// pairing step that is not admitted, and 4426 a protocol version other than the one spoken.
const Act CLOSE_4400{Kind::Close, 4400};
const Act CLOSE_4403{Kind::Close, 4403};
const Act CLOSE_4426{Kind::Close, 4426};

// Takes the two encoded fields as they are, so a row can spoil one of them while the type, the
// version and the other field stay right.
std::string hello_with(const Phone& p, std::string_view pk, std::string_view n) {
    boost::json::object o;
    o["t"] = "hello";
    o["v"] = 1;
    o["pk"] = pk;
    o["n"] = n;
    o["name"] = p.name;
    return boost::json::serialize(o);
}

TEST_F(SessionTest, TransitionTable) {
    const Clip clip{"id-1", "bonjour", true};
    // clang-format off
    const std::vector<Row> rows = {
        // AwaitingHello, text
        {"invalid JSON", Start::AwaitingHello, false, true, [](Phone&, auto&) { return Text{"{"}; },
         State::Closed, {CLOSE_4400}},
        {"missing pk", Start::AwaitingHello, false, true,
         [](Phone&, auto&) { return Text{R"({"n":"AAAAAAAAAAAAAAAAAAAAAA","name":"x"})"}; }, State::Closed, {CLOSE_4400}},
        {"t is Hello", Start::AwaitingHello, false, true, [](Phone& p, auto&) { return Text{p.hello("Hello")}; },
         State::Closed, {CLOSE_4400}},
        {"v is 2", Start::AwaitingHello, true, true, [](Phone& p, auto&) { return Text{p.hello("hello", 2)}; },
         State::Closed, {CLOSE_4426}},
        {"v is 2 with an invalid pk", Start::AwaitingHello, false, false,
         [](Phone& p, auto&) {
             // Both the version and the key are wrong here. The expected 4426 pins the order of
             // the checks: a phone of another version hears about the version, not about fields it
             // may write differently.
             auto o = boost::json::parse(p.hello("hello", 2)).as_object();
             o["pk"] = "not a key";
             return Text{boost::json::serialize(o)};
         },
         State::Closed, {CLOSE_4426}},
        {"pk of 31 bytes", Start::AwaitingHello, false, true,
         [](Phone& p, auto&) {
             // Proper base64 of a key one byte short, so it decodes without error and the length
             // has to be checked afterwards.
             return Text{hello_with(p, encode_b64(std::span(p.public_key).first(31)), encode_b64(p.nonce))};
         },
         State::Closed, {CLOSE_4400}},
        {"n of 15 bytes", Start::AwaitingHello, false, true,
         [](Phone& p, auto&) {
             return Text{hello_with(p, encode_b64(p.public_key), encode_b64(std::span(p.nonce).first(15)))};
         },
         State::Closed, {CLOSE_4400}},
        {"low-order pk", Start::AwaitingHello, false, true,
         [](Phone& p, auto&) {
             // The right length, unlike the row of 31 bytes, so the refusal has to come from the
             // key itself.
             return Text{hello_with(p, encode_b64(std::vector<std::uint8_t>(32, 0)), encode_b64(p.nonce))};
         },
         State::Closed, {CLOSE_4400}},
        {"unknown phone, no token", Start::AwaitingHello, false, false, [](Phone& p, auto&) { return Text{p.hello()}; },
         State::Closed, {CLOSE_4403}},
        {"trusted phone", Start::AwaitingHello, true, false, [](Phone& p, auto&) { return Text{p.hello()}; },
         State::Established, {{Kind::SendText}, {Kind::Authenticated}}},
        {"unknown phone, token", Start::AwaitingHello, false, true, [](Phone& p, auto&) { return Text{p.hello()}; },
         State::Pairing, {{Kind::SendText}}},
        {"name at the length limit", Start::AwaitingHello, false, true,
         [](Phone& p, auto&) {
             p.name = std::string(MAX_PHONE_NAME_BYTES, '\x01');
             return Text{p.hello()};
         },
         State::Pairing, {{Kind::SendText}}},
        {"name one byte too long, trusted phone", Start::AwaitingHello, true, false,
         [](Phone& p, auto&) {
             // The phone is trusted and would otherwise be established, which leaves the one byte
             // over the limit as the sole reason to close.
             p.name = std::string(MAX_PHONE_NAME_BYTES + 1, 'x');
             return Text{p.hello()};
         },
         State::Closed, {CLOSE_4400}},
        // AwaitingHello, binary
        {"binary before hello", Start::AwaitingHello, true, true,
         [](Phone&, auto&) { return Binary{std::vector<std::uint8_t>(40, 0)}; }, State::Closed, {CLOSE_4400}},
        // Pairing
        {"text while pairing", Start::Pairing, false, true, [](Phone& p, auto&) { return Text{p.hello()}; },
         State::Closed, {CLOSE_4400}},
        {"unopenable frame while pairing", Start::Pairing, false, true,
         [](Phone& p, auto& t) {
             // The token inside is the right one. One flipped bit in the sealed frame must make it
             // fail to open, which is answered with 4400 and not with the 4403 of a wrong token.
             auto f = p.seal(Pair{t});
             f.back() ^= 1;
             return Binary{f};
         },
         State::Closed, {CLOSE_4400}},
        {"invalid envelope while pairing", Start::Pairing, false, true,
         [](Phone& p, auto&) { return Binary{p.seal_raw(R"({"t":"Pair"})")}; }, State::Closed, {CLOSE_4400}},
        {"ping while pairing", Start::Pairing, false, true, [](Phone& p, auto&) { return Binary{p.seal(Ping{})}; },
         State::Closed, {CLOSE_4403}},
        {"wrong token", Start::Pairing, false, true,
         [](Phone& p, auto& t) {
             // Only the last of the 32 bytes differs, so a comparison that stopped early would let
             // this token through.
             auto wrong = t;
             wrong[31] ^= 1;
             return Binary{p.seal(Pair{wrong})};
         },
         State::Closed, {CLOSE_4403}},
        {"token prefix", Start::Pairing, false, true,
         [](Phone& p, auto& t) { return Binary{p.seal(Pair{std::vector(t.begin(), t.end() - 1)})}; }, State::Closed,
         {CLOSE_4403}},
        {"right token", Start::Pairing, false, true, [](Phone& p, auto& t) { return Binary{p.seal(Pair{t})}; },
         State::Established, {{Kind::Paired}, {Kind::SendBinary}}},
        // Established
        {"text when established", Start::Established, true, false, [](Phone& p, auto&) { return Text{p.hello()}; },
         State::Closed, {CLOSE_4400}},
        {"skipped counter", Start::Established, true, false,
         [](Phone& p, auto&) {
             p.seal(Ping{});  // never delivered: the desktop still expects counter 0
             return Binary{p.seal(Ping{})};
         },
         State::Closed, {CLOSE_4400}},
        {"invalid envelope when established", Start::Established, true, false,
         [](Phone& p, auto&) { return Binary{p.seal_raw("[]")}; }, State::Closed, {CLOSE_4400}},
        {"clip", Start::Established, true, false, [clip](Phone& p, auto&) { return Binary{p.seal(clip)}; },
         State::Established, {{Kind::ClipReceived}}},
        {"ping", Start::Established, true, false, [](Phone& p, auto&) { return Binary{p.seal(Ping{})}; },
         State::Established, {{Kind::SendBinary}}},
        {"pong", Start::Established, true, false, [](Phone& p, auto&) { return Binary{p.seal(Pong{})}; },
         State::Established, {}},
        {"pair when established", Start::Established, true, true,
         [](Phone& p, auto& t) { return Binary{p.seal(Pair{t})}; }, State::Closed, {CLOSE_4400}},
        {"paired when established", Start::Established, true, false,
         [](Phone& p, auto&) { return Binary{p.seal(Paired{"x"})}; }, State::Closed, {CLOSE_4400}},
        // Closed
        {"text when closed", Start::Closed, false, true, [](Phone& p, auto&) { return Text{p.hello()}; },
         State::Closed, {CLOSE_4400}},
        {"binary when closed", Start::Closed, true, false,
         [](Phone&, auto&) { return Binary{std::vector<std::uint8_t>(28, 0)}; }, State::Closed, {CLOSE_4400}},
        // send
        {"send when established", Start::Established, true, false, [clip](Phone&, auto&) { return Send{clip}; },
         State::Established, {{Kind::SendBinary}}},
        {"send before hello", Start::AwaitingHello, false, true, [clip](Phone&, auto&) { return Send{clip}; },
         State::AwaitingHello, {}},
        {"send while pairing", Start::Pairing, false, true, [clip](Phone&, auto&) { return Send{clip}; },
         State::Pairing, {}},
        {"send when closed", Start::Closed, false, true, [clip](Phone&, auto&) { return Send{clip}; }, State::Closed,
         {}},
    };
    // clang-format on

    std::uint8_t seed = 1;
    // The session is shared by all rows, so phones trusted or paired in one row are still stored
    // in the next. A new seed per row gives a new key, and "unknown phone" stays true.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Phone phone(seed++, "Pixel");
        if (row.trusted) trust(phone);
        std::vector<std::uint8_t> token;
        if (row.token) {
            // Replaces whatever token an earlier row left pending. Rows without a token must call
            // end_pairing for the same reason, or a leftover one would turn the expected 4403 into
            // a pairing.
            token = session->begin_pairing();
        } else {
            session->end_pairing();
        }

        PeerChannel ch = channel();
        // Pairing and Established need the same hello; whether the phone is in the store decides
        // which one it leads to. Closed is reached with a binary frame before the hello, whatever
        // its contents.
        switch (row.start) {
            case Start::AwaitingHello: break;
            case Start::Pairing:
            case Start::Established: phone.accept(ch.on_text(phone.hello())); break;
            case Start::Closed: ch.on_binary(std::vector<std::uint8_t>(3, 0)); break;
        }
        // Fatal, so that a setup that went wrong is not mistaken for a wrong transition in the
        // checks below.
        ASSERT_EQ(ch.state(), row.start == Start::AwaitingHello ? State::AwaitingHello
                              : row.start == Start::Pairing     ? State::Pairing
                              : row.start == Start::Established ? State::Established
                                                                : State::Closed);

        // Built only now: for the rows that seal a frame, accept must already have filled the
        // phone's keys.
        const Input input = row.input(phone, token);
        PeerActions got;
        if (const auto* t = std::get_if<Text>(&input)) got = ch.on_text(t->text);
        if (const auto* b = std::get_if<Binary>(&input)) got = ch.on_binary(b->bytes);
        if (const auto* s = std::get_if<Send>(&input)) got = ch.send(s->message);

        EXPECT_EQ(summary(got), row.actions);
        EXPECT_EQ(ch.state(), row.next);
        // Holds in both directions: a device appears with Established, and a channel that closes
        // from there no longer reports one.
        EXPECT_EQ(ch.device().has_value(), row.next == State::Established);
    }
}

// ------------------------------------------------------------ named cases

TEST_F(SessionTest, WelcomeCarriesTheDesktopKeyAndNonce) {
    Phone phone(1, "Pixel");
    // The phone is unknown, so without a pending token the hello would be answered with a close
    // and there would be no welcome to read.
    session->begin_pairing();
    auto ch = channel();
    auto actions = ch.on_text(phone.hello());
    auto w = boost::json::parse(std::get<action::SendText>(actions.at(0)).text).as_object();
    EXPECT_EQ(w.at("pk").as_string(), encode_b64(public_key_of(*identity)));
    EXPECT_EQ(w.at("n").as_string(), encode_b64(DESKTOP_NONCE));
    EXPECT_EQ(w.at("status").as_string(), "pairing");
}

TEST_F(SessionTest, SuccessfulPairingStoresThePhoneAndSealsPairedFirst) {
    // The literal is split because a hex escape takes all the hex digits that follow it: written
    // in one piece, \xA9a would be read as a single escape too large for a char.
    Phone phone(1,
                "Pixel de L\xC3\xA9"
                "a");
    const auto token = session->begin_pairing();
    auto ch = channel();
    phone.accept(ch.on_text(phone.hello()));
    EXPECT_EQ(phone.status, "pairing");
    // send before pairing completes seals nothing: the first desktop frame
    // below still carries counter 0.
    EXPECT_TRUE(ch.send(Ping{}).empty());

    // The clock is read on both sides of the call, and paired_at must lie between the two, ends
    // included, since all three may fall in the same second.
    const auto before = unix_seconds(std::chrono::system_clock::now());
    auto actions = ch.on_binary(phone.seal(Pair{token}));
    const auto after = unix_seconds(std::chrono::system_clock::now());
    // The order counts: the device is reported first, then comes the frame that tells the phone.
    // That frame carries the desktop's name, "Bureau", while the stored device carries the
    // phone's.
    ASSERT_EQ(actions.size(), 2u);
    const auto& device = std::get<action::Paired>(actions[0]).device;
    EXPECT_EQ(device.public_key, phone.public_key);
    EXPECT_EQ(device.name, phone.name);
    EXPECT_GE(device.paired_at, before);
    EXPECT_LE(device.paired_at, after);

    EXPECT_EQ(frame_counter(actions[1]), 0u);
    EXPECT_EQ(phone.open(actions[1]), Message{Paired{"Bureau"}});
    EXPECT_EQ(ch.device(), device);
    EXPECT_EQ(on_disk(), std::vector{device});
    EXPECT_FALSE(session->pairing_pending());

    // Counters continue across the step: the phone's next frame is its second.
    const Clip clip{"c1", "texte", false};
    auto got = ch.on_binary(phone.seal(clip));
    EXPECT_EQ(got, PeerActions{action::ClipReceived{clip}});
}

TEST_F(SessionTest, TrustedPhoneIsRecognisedByStoredNameAndLeavesTheTokenPending) {
    Phone phone(1, "name in this hello");
    // Stored under another name than the one in the hello. Both the action and the channel must
    // report the stored one, so a trusted phone cannot rename itself by its hello.
    trust(phone, "stored name");
    session->begin_pairing();
    auto ch = channel();
    auto actions = ch.on_text(phone.hello());
    phone.accept(actions);
    EXPECT_EQ(phone.status, "trusted");
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(std::get<action::Authenticated>(actions[1]).device.name, "stored name");
    EXPECT_EQ(ch.device()->name, "stored name");
    EXPECT_TRUE(session->pairing_pending());
}

TEST_F(SessionTest, PingIsAnsweredWithTheNextCounter) {
    Phone phone(1, "Pixel");
    trust(phone);
    auto ch = channel();
    phone.accept(ch.on_text(phone.hello()));

    auto sent = ch.send(Clip{"a", "b", false});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(frame_counter(sent[0]), 0u);
    // Opening this frame is more than a check: it brings the phone's receiving side to counter 1,
    // which the pong below carries.
    ASSERT_TRUE(phone.open(sent[0]).has_value());

    auto pong = ch.on_binary(phone.seal(Ping{}));
    ASSERT_EQ(pong.size(), 1u);
    // Clips and pongs draw on the same sealing counter: the clip took 0, so the answer to the ping
    // takes 1.
    EXPECT_EQ(frame_counter(pong[0]), 1u);
    EXPECT_EQ(phone.open(pong[0]), Message{Pong{}});
}

TEST_F(SessionTest, OneSharedEnvelopeIsSealedForEachPhoneWithItsOwnKey) {
    Phone a(1, "A"), b(2, "B");
    trust(a);
    trust(b);
    const Clip clip{"c1", "pour tous", false};
    const std::string envelope = to_envelope_json(clip);
    auto cha = channel(), chb = channel();
    EXPECT_TRUE(cha.send_envelope(envelope).empty());  // not authenticated yet
    a.accept(cha.on_text(a.hello()));
    b.accept(chb.on_text(b.hello()));

    auto to_a = cha.send_envelope(envelope);
    auto to_b = chb.send_envelope(envelope);
    ASSERT_EQ(to_a.size(), 1u);
    ASSERT_EQ(to_b.size(), 1u);
    // Still 0, so the early send_envelope above, made before the hello, used up no counter.
    EXPECT_EQ(frame_counter(to_a[0]), 0u);
    // The plain text is the same in both frames; they differ because each channel seals with the
    // keys of its own handshake.
    EXPECT_NE(std::get<action::SendBinary>(to_a[0]).bytes,
              std::get<action::SendBinary>(to_b[0]).bytes);
    EXPECT_EQ(a.open(to_a[0]), Message{clip});
    EXPECT_EQ(b.open(to_b[0]), Message{clip});
    EXPECT_EQ(envelope, to_envelope_json(clip));
}

TEST_F(SessionTest, TwoPhonesPairingTheFirstRightPairWins) {
    Phone a(1, "A"), b(2, "B");
    const auto token = session->begin_pairing();
    auto ca = channel();
    auto cb = channel();
    a.accept(ca.on_text(a.hello()));
    b.accept(cb.on_text(b.hello()));
    ASSERT_EQ(ca.state(), State::Pairing);
    ASSERT_EQ(cb.state(), State::Pairing);

    // The phone that said hello second sends its token first and wins, so the order of the hellos
    // reserves nothing. The other one holds the same right token but finds it already taken, and
    // gets the 4403 of a wrong one.
    EXPECT_EQ(summary(cb.on_binary(b.seal(Pair{token}))),
              (std::vector<Act>{{Kind::Paired}, {Kind::SendBinary}}));
    EXPECT_EQ(summary(ca.on_binary(a.seal(Pair{token}))), std::vector<Act>{CLOSE_4403});
    ASSERT_EQ(on_disk().size(), 1u);
    EXPECT_EQ(on_disk()[0].name, "B");
}

TEST_F(SessionTest, AWrongTokenConsumesIt) {
    Phone a(1, "A"), b(2, "B");
    const auto token = session->begin_pairing();
    auto ca = channel();
    a.accept(ca.on_text(a.hello()));
    auto wrong = token;
    // Changes the first byte, where the table's wrong token changes the last. One failed attempt
    // is enough to spend the token, so guesses cannot be repeated against it.
    wrong[0] ^= 0x80;
    EXPECT_EQ(summary(ca.on_binary(a.seal(Pair{wrong}))), std::vector<Act>{CLOSE_4403});
    EXPECT_FALSE(session->pairing_pending());

    // A phone that knows the right token now meets a closed window.
    auto cb = channel();
    EXPECT_EQ(summary(cb.on_text(b.hello())), std::vector<Act>{CLOSE_4403});
    EXPECT_TRUE(on_disk().empty());
}

TEST_F(SessionTest, NonPairMessageWhilePairingLeavesTheTokenPending) {
    Phone a(1, "A");
    const auto token = session->begin_pairing();
    auto ca = channel();
    a.accept(ca.on_text(a.hello()));
    // The phone is refused with 4403, as for a wrong token, but no token was offered, so none is
    // spent.
    EXPECT_EQ(summary(ca.on_binary(a.seal(Clip{"i", "t", false}))), std::vector<Act>{CLOSE_4403});
    EXPECT_TRUE(session->pairing_pending());
    // Goes further than pairing_pending: the token still waiting is the original one, not a
    // replacement.
    EXPECT_TRUE(session->take_and_check_token(token));
}

TEST_F(SessionTest, TokenLifecycle) {
    const auto first = session->begin_pairing();
    EXPECT_EQ(first.size(), 32u);
    const auto second = session->begin_pairing();
    EXPECT_NE(first, second);
    // This attempt with the old token also empties the slot, which is why the second token, never
    // tried before, fails two lines further down.
    EXPECT_FALSE(session->take_and_check_token(first)) << "a new token replaces the old one";
    EXPECT_FALSE(session->pairing_pending()) << "taken even when wrong";
    EXPECT_FALSE(session->take_and_check_token(second));

    const auto third = session->begin_pairing();
    session->end_pairing();
    EXPECT_FALSE(session->pairing_pending());
    EXPECT_FALSE(session->take_and_check_token(third));

    const auto fourth = session->begin_pairing();
    EXPECT_TRUE(session->take_and_check_token(fourth));
    EXPECT_FALSE(session->take_and_check_token(fourth)) << "one use only";
}

// Only a wrong attempt on a pending token marks it refused; a right one, an
// attempt on an empty slot, a new token and a closed window each leave or
// clear the mark as the window must read it.
TEST_F(SessionTest, RefusedOnlyAfterAWrongAttemptOnAPendingToken) {
    enum class Step { Begin, End, Right, Wrong };
    const struct {
        std::vector<Step> steps;
        bool refused;
        const char* what;
    } cases[] = {
        {{}, false, "nothing yet"},
        {{Step::Begin}, false, "pending"},
        {{Step::Begin, Step::Wrong}, true, "a wrong attempt"},
        {{Step::Begin, Step::Right}, false, "a right attempt, before its Paired report"},
        {{Step::Begin, Step::Right, Step::Wrong}, false, "a late attempt after a right one"},
        {{Step::Begin, Step::Wrong, Step::Right}, true, "a right code after the wrong one"},
        {{Step::Begin, Step::Wrong, Step::Begin}, false, "a new code"},
        {{Step::Begin, Step::Wrong, Step::End}, false, "the window closed"},
        {{Step::Wrong}, false, "an attempt with no window open"},
    };
    for (const auto& c : cases) {
        // A new session for each case, so that no token or refusal mark is carried over from the
        // one before.
        auto s = std::make_shared<Session>(TrustedStore::load(dir / "refused.json"));
        // Has its 32 bytes from the start because the last case goes straight to Wrong, with no
        // Begin to fill it, and that step changes byte 5.
        std::vector<std::uint8_t> token(32, 0);
        for (Step step : c.steps) {
            switch (step) {
                case Step::Begin: token = s->begin_pairing(); break;
                case Step::End: s->end_pairing(); break;
                case Step::Right: s->take_and_check_token(token); break;
                case Step::Wrong: {
                    // Works on a copy, so a later Right step still offers the true token. In
                    // Begin, Wrong, Right the wrong attempt empties the slot and sets the mark;
                    // the right one then finds nothing pending and the mark stays.
                    auto wrong = token;
                    wrong[5] ^= 1;
                    s->take_and_check_token(wrong);
                    break;
                }
            }
        }
        EXPECT_EQ(s->pairing_refused(), c.refused) << c.what;
    }
}

// Every way a pending token stops being valid moves the generation and tells
// each live watcher once; a watcher its owner dropped is no longer called.
TEST_F(SessionTest, WatchersHearOfEveryTokenThatGoes) {
    int calls = 0;
    // The test keeps the owning pointer. The session does not keep the watcher alive, which the
    // reset further down relies on.
    auto watch = std::make_shared<const Session::PairingWatch>([&calls] { ++calls; });
    session->watch_pairing(watch);
    const auto g0 = session->pairing_generation();
    session->end_pairing();  // nothing pending: nothing goes
    session->begin_pairing();
    EXPECT_EQ(calls, 0);
    session->begin_pairing();  // replaced
    EXPECT_EQ(calls, 1);
    session->end_pairing();  // dropped
    EXPECT_EQ(calls, 2);
    const auto token = session->begin_pairing();
    EXPECT_TRUE(session->take_and_check_token(token));  // taken
    EXPECT_EQ(calls, 3);
    // Three tokens went: one replaced, one dropped, one taken. The first end_pairing and the first
    // begin_pairing found an empty slot and count for nothing.
    EXPECT_EQ(session->pairing_generation(), g0 + 3);
    watch.reset();
    session->begin_pairing();
    session->end_pairing();
    EXPECT_EQ(calls, 3);
    // The generation moves with or without a watcher: the token dropped just above makes it g0 + 4
    // while calls stays at 3.
    EXPECT_EQ(session->pairing_generation(), g0 + 4);
}

TEST_F(SessionTest, ForgottenPhoneMustPairAgain) {
    Phone phone(1, "Pixel");
    trust(phone);
    // The name and the time given here differ from the stored ones, and the device is still found:
    // the public key alone must decide the fingerprint.
    session->forget_device(TrustedDevice{phone.public_key, "", 0}.fingerprint());
    EXPECT_TRUE(session->list_devices().empty());
    auto ch = channel();
    EXPECT_EQ(summary(ch.on_text(phone.hello())), std::vector<Act>{CLOSE_4403});
}

// Many connections race for one token from several threads: exactly one pairs.
TEST_F(SessionTest, ConcurrentPairsAdmitExactlyOnePhone) {
    // The handshakes and the sealing are done on one thread. The threads race only in on_binary,
    // each on its own channel, so the Session is what they contend for.
    constexpr int kPhones = 8;
    const auto token = session->begin_pairing();
    std::vector<Phone> phones;
    std::vector<PeerChannel> channels;
    for (int i = 0; i < kPhones; ++i) {
        phones.emplace_back(static_cast<std::uint8_t>(i + 1), "P" + std::to_string(i));
        channels.push_back(channel());
        phones.back().accept(channels.back().on_text(phones.back().hello()));
    }
    std::atomic<int> paired{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kPhones; ++i) {
        auto frame = phones[static_cast<std::size_t>(i)].seal(Pair{token});
        // The index and the frame are copied because both change or end with the loop's turn. The
        // channels are taken by reference, which holds since the vector no longer grows.
        threads.emplace_back([&, i, frame] {
            auto got = summary(channels[static_cast<std::size_t>(i)].on_binary(frame));
            if (got.size() == 2 && got[0].kind == Kind::Paired) ++paired;
            if (got == std::vector<Act>{CLOSE_4403}) ++refused;
        });
    }
    // All threads must end before the counts are read and before the locals they refer to go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(paired.load(), 1);
    // With the one that paired, this accounts for all 8: no thread got any other answer.
    EXPECT_EQ(refused.load(), kPhones - 1);
    EXPECT_EQ(session->list_devices().size(), 1u);
}

TEST(PairingUri, Shape) {
    PairingOffer offer;
    offer.token.assign(32, 0xFF);
    offer.name =
        "Bureau de L\xC3\xA9"
        "a";
    offer.public_key.fill(0);
    offer.port = 47823;
    const std::string uri = pairing_uri(offer);
    // 32 bytes are 256 bits, at 6 bits a character 43 characters without padding, and zero bits
    // encode as A. The name is escaped byte by byte in UTF-8, and with no hosts the h field stays,
    // empty.
    EXPECT_EQ(uri, "vesk://pair?v=1&pk=" + std::string(43, 'A') + "&t=" + encode_b64(offer.token) +
                       "&n=Bureau%20de%20L%C3%A9a&h=&p=47823");

    offer.hosts = {"192.168.1.20", "10.0.0.5"};
    offer.port = 80;
    const std::string two = pairing_uri(offer);
    // Several hosts share one field, in the order given, and the comma between them is not
    // escaped.
    EXPECT_TRUE(two.ends_with("&h=192.168.1.20,10.0.0.5&p=80")) << two;
}

TEST(UnixSeconds, ClockBefore1970GivesZero) {
    using namespace std::chrono;
    // The result is unsigned, so 5 seconds before 1970 must be held at 0 and not wrap round to a
    // huge time.
    EXPECT_EQ(unix_seconds(system_clock::time_point{} - seconds(5)), 0u);
    // Part of a second is cut off, not rounded: 1999 ms gives 1.
    EXPECT_EQ(unix_seconds(system_clock::time_point{} + milliseconds(1999)), 1u);
    // From 1970 to 2024 are 54 years with 13 leap days: 54 * 365 + 13 = 19723 days, times 86400
    // seconds.
    EXPECT_EQ(unix_seconds(sys_days{year{2024} / 1 / 1}), 1704067200u);
}

}  // namespace
}  // namespace vesk::core
