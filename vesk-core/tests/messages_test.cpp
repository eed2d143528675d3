/*
 * Checks the JSON layer between raw bytes and typed messages, in both directions. Reading goes
 * through from_envelope, parse_envelope and parse_hello, which report a refusal as an empty
 * optional; writing goes through to_envelope_json and welcome_json, whose output is compared
 * character by character. The two directions are then joined by feeding written envelopes back to
 * the reader. Clips made by new_clip are used for the largest round trip and have their ids
 * checked for shape and uniqueness.
 */
#include <gtest/gtest.h>

#include <set>

#include "vesk/core/encoding.hpp"
#include "vesk/core/messages.hpp"
#include "vesk/core/sync_rule.hpp"
#include "vesk/test_support/hex.hpp"

namespace vesk::core {
namespace {

using test_support::as_bytes;

// Gives the tables a single entry point that takes text; from_envelope itself works on bytes, so
// malformed UTF-8 can be passed in as well.
std::optional<Message> read(std::string_view json) { return from_envelope(as_bytes(json)); }

TEST(FromEnvelope, ValidEnvelopes) {
    struct Case {
        std::string json;
        Message expected;
    };
    // A listed key that the message does not use is ignored if its type is right, and null counts
    // as absent. An empty token is still a token: it gives a Pair with no bytes, whereas a missing
    // token is refused in the table of invalid envelopes.
    const Case cases[] = {
        {R"({"t":"ping"})", Ping{}},
        {R"({"t":"pong"})", Pong{}},
        {" \t\r\n{ \"t\" : \"ping\" } \n\t\r ", Ping{}},
        {R"({"t":"ping","token":null})", Ping{}},
        {R"({"t":"ping","text":"ignored","sensitive":true})", Ping{}},
        {R"({"t":"paired","name":"Bureau"})", Paired{"Bureau"}},
        {R"({"t":"pair","token":""})", Pair{}},
        {R"({"t":"pair","token":"AQID"})", Pair{{1, 2, 3}}},
        {R"({"t":"clip","id":"x","text":""})", Clip{"x", "", false}},
        {R"({"t":"clip","id":"x","text":"a","sensitive":null})", Clip{"x", "a", false}},
        {R"({"t":"clip","id":"x","text":"a","sensitive":true})", Clip{"x", "a", true}},
        // Escapes, including a surrogate pair, decode to UTF-8.
        {R"({"t":"clip","id":"\u0041","text":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
         Clip{"A", "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80", false}},
        // Unlisted keys of every type are skipped, and may repeat.
        {R"({"x":{"t":"pong","a":[1,2,{"t":3}]},"t":"ping","y":[],"y":1.5e3,"z":-1,"w":null})",
         Ping{}},
        {R"({"t":"pong","v":"not the hello key"})", Pong{}},
    };
    for (const auto& c : cases) {
        const auto m = read(c.json);
        ASSERT_TRUE(m) << c.json;
        EXPECT_EQ(*m, c.expected) << c.json;
    }
}

TEST(FromEnvelope, InvalidEnvelopes) {
    // Listed keys are held to their type even where the message has no use for them, so a ping
    // with a numeric token fails. Repeating a listed key fails too, even when both values are
    // null, and so does anything but whitespace after the closing brace.
    const std::string refused[] = {
        "",
        "null",
        "[]",
        R"(["t","ping"])",
        R"("ping")",
        R"({})",
        R"({"t":"Ping"})",
        R"({"t":"hello"})",
        R"({"t":null})",
        R"({"t":"ping","t":"pong"})",
        R"({"t":"ping","token":null,"token":null})",
        R"({"t":1})",
        R"({"t":"ping","token":1})",
        R"({"t":"ping","sensitive":"true"})",
        R"({"t":"ping","name":["a"]})",
        R"({"t":"ping","id":{}})",
        R"({"t":"clip","text":"a"})",
        R"({"t":"clip","id":"x"})",
        R"({"t":"clip","id":"x","text":"a","sensitive":1})",
        R"({"t":"pair"})",
        R"({"t":"pair","token":"AQ=="})",
        R"({"t":"pair","token":"A Q"})",
        R"({"t":"paired"})",
        R"({"t":"ping"}x)",
        R"({"t":"ping"}{})",
        R"({"t":"ping"},)",
        R"({"t":"ping",})",
        R"({"t":"ping"/*c*/})",
        R"({'t':'ping'})",
        R"({"t":"ping")",
        "{\"t\":\"ping\"}\x0b",
        "{\"t\":\"p\xffng\"}",
        "{\"t\":\"ping\",\"x\":\"\xc3\"}",      // truncated sequence in a skipped value
        "{\"t\":\"ping\",\"\xed\xa0\x80\":1}",  // encoded surrogate in a key
        R"({"t":"ping","x":"\ud800"})",         // lone surrogate escape
        "\xef\xbb\xbf{\"t\":\"ping\"}",         // byte order mark
        "{\"t\":\"pi\nng\"}",                   // raw control character
    };
    for (const auto& json : refused) EXPECT_FALSE(read(json)) << json;
}

TEST(FromEnvelope, SkipsDeepUnlistedValuesWithinLimit) {
    // Forty nested arrays in a skipped value must pass and 100000 must not, so a changed depth
    // limit has to stay between the two.
    std::string nested = R"({"t":"ping","x":)";
    nested += std::string(40, '[') + std::string(40, ']') + "}";
    EXPECT_TRUE(read(nested));
    // Hostile nesting is refused rather than recursed into.
    std::string deep = R"({"t":"ping","x":)";
    deep += std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(read(deep));
}

TEST(ParseEnvelope, NullOptionalsReadAsAbsent) {
    const auto e = parse_envelope(
        as_bytes(R"({"t":"x","token":null,"name":null,"id":null,"text":null,"sensitive":null})"));
    ASSERT_TRUE(e);
    // With t alone set, the comparison proves that the five null members leave the same state as
    // keys that were never sent.
    Envelope expected;
    expected.t = "x";
    EXPECT_EQ(*e, expected);
}

TEST(ParseHello, DefaultsAndVersionForms) {
    // Both t and v are left out here, and the result must carry "hello" and 1 in their place.
    const auto h = parse_hello(R"({"pk":"K","n":"N","name":"Pixel"})");
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (Hello{"hello", 1, "K", "N", "Pixel"}));

    struct Case {
        const char* v;
        std::optional<std::uint32_t> expected;
    };
    // An empty expectation means the whole hello is refused, not that v falls back to its default.
    // The bound is 32 bits: 4294967295 is the largest value accepted and 4294967296 fails. A
    // fraction or exponent is refused even when the value is whole, as in 1.0 and 1e0.
    const Case cases[] = {
        {"0", 0u},          {"1", 1u},
        {"2", 2u},          {"4294967295", 4294967295u},
        {"-0", 0u},  // an integer whose value is zero
        {"4294967296", {}}, {"18446744073709551616", {}},
        {"-1", {}},         {"1.0", {}},
        {"1e0", {}},        {"1E2", {}},
        {"01", {}},         {"\"1\"", {}},
        {"null", {}},       {"true", {}},
    };
    for (const auto& c : cases) {
        const std::string json =
            std::string(R"({"t":"hello","v":)") + c.v + R"(,"pk":"K","n":"N","name":"P"})";
        const auto parsed = parse_hello(json);
        // Comparing presence first keeps the dereference of c.expected below valid, since both
        // optionals are then known to be filled.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << json;
        if (parsed) {
            EXPECT_EQ(parsed->v, *c.expected) << json;
        }
    }
}

TEST(ParseHello, KeepsOtherTypesAndRefusesBadShapes) {
    // "t" is only read here; whether it says "hello" is the handshake's call.
    const auto h = parse_hello(R"({"t":"bonjour","v":7,"pk":"K","n":"N","name":"","extra":{}})");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->t, "bonjour");
    EXPECT_EQ(h->v, 7u);

    const char* refused[] = {
        R"({"n":"N","name":"P"})",
        R"({"pk":"K","name":"P"})",
        R"({"pk":"K","n":"N"})",
        R"({"pk":"K","n":"N","name":null})",  // null is not absent in a Hello
        R"({"t":null,"pk":"K","n":"N","name":"P"})",
        R"({"pk":"K","pk":"K","n":"N","name":"P"})",
        R"({"v":1,"v":1,"pk":"K","n":"N","name":"P"})",
        R"({"pk":1,"n":"N","name":"P"})",
        R"({"pk":"K","n":"N","name":"P"} .)",
        R"([{"pk":"K","n":"N","name":"P"}])",
    };
    for (const char* json : refused) EXPECT_FALSE(parse_hello(json)) << json;
}

TEST(ToEnvelopeJson, ExactShapes) {
    EXPECT_EQ(to_envelope_json(Ping{}), R"({"t":"ping"})");
    EXPECT_EQ(to_envelope_json(Pong{}), R"({"t":"pong"})");
    EXPECT_EQ(to_envelope_json(Pair{{1, 2, 3}}), R"({"t":"pair","token":"AQID"})");
    EXPECT_EQ(to_envelope_json(Pair{}), R"({"t":"pair","token":""})");
    EXPECT_EQ(to_envelope_json(Paired{"Bureau de L\u00e9a"}),
              "{\"t\":\"paired\",\"name\":\"Bureau de L\u00e9a\"}");
    EXPECT_EQ(to_envelope_json(Clip{"id", "", false}),
              R"({"t":"clip","id":"id","text":"","sensitive":false})");
    EXPECT_EQ(to_envelope_json(Clip{"id", "x", true}),
              R"({"t":"clip","id":"id","text":"x","sensitive":true})");
}

TEST(ToEnvelopeJson, StandardEscapes) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    const std::string text = controls + "\"\\/\x7f\xc3\xa9\xf0\x9f\x98\x80";
    EXPECT_EQ(to_envelope_json(Paired{text}),
              R"({"t":"paired","name":")"
              R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
              R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b)"
              R"(\u001c\u001d\u001e\u001f\"\\/)"
              "\x7f\xc3\xa9\xf0\x9f\x98\x80\"}");
    // Whatever is written reads back to the same message.
    const Message clip = Clip{text, text + text, true};
    EXPECT_EQ(read(to_envelope_json(clip)), clip);
}

TEST(Envelope, MaximalClipRoundTrips) {
    std::string text(MAX_SYNC_BYTES, 'x');
    // A quote and a newline each grow from one byte to two when escaped. Placing them at the two
    // ends of the largest text also shows that neither end is cut off.
    text[0] = '"';
    text[MAX_SYNC_BYTES - 1] = '\n';
    const Message clip = new_clip(text);
    const std::string json = to_envelope_json(clip);
    // The expected length is the text, 2 extra bytes for the two escapes, 36 for the UUID, and the
    // fixed frame with its values left empty.
    EXPECT_EQ(json.size(),
              text.size() + 2 + 36 +
                  std::string(R"({"t":"clip","id":"","text":"","sensitive":false})").size());
    EXPECT_EQ(read(json), clip);
}

TEST(WelcomeJson, AllFiveKeysInOrder) {
    PublicKey key{};
    key.fill(0);
    HandshakeNonce nonce{};
    nonce.fill(0xff);
    // The nonce is 128 one bits: 21 characters of six ones give 21 underscores, and the last two
    // ones followed by four zero bits make 110000, which is 48, or 'w'.
    EXPECT_EQ(welcome_json(key, nonce, WelcomeStatus::Pairing),
              R"({"t":"welcome","v":1,"pk":")" + std::string(43, 'A') +
                  R"(","n":"_____________________w","status":"pairing"})");
    // The closing brace in the searched text makes this check the position too: status has to be
    // the last key.
    EXPECT_NE(welcome_json(key, nonce, WelcomeStatus::Trusted).find(R"(,"status":"trusted"})"),
              std::string::npos);
}

TEST(NewClip, VersionFourUuid) {
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        const Clip clip = new_clip("text");
        EXPECT_EQ(clip.text, "text");
        EXPECT_FALSE(clip.sensitive);
        const std::string& id = clip.id;
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k = 0; k < id.size(); ++k) {
            // The dashes of the 8-4-4-4-12 layout fall at these indexes; the other 32 places must
            // hold lower-case hex digits.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(id[k], '-') << id;
            } else {
                EXPECT_NE(std::string_view("0123456789abcdef").find(id[k]), std::string::npos)
                    << id;
            }
        }
        // Index 14 is the first digit of the third group and holds the version. Index 19 starts
        // the fourth group, where the variant's top bits 10 leave 8, 9, a or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string::npos) << id;
        ids.insert(id);
    }
    // The set drops duplicates, so 200 entries mean that no id came up twice.
    EXPECT_EQ(ids.size(), 200u);
}

}  // namespace
}  // namespace vesk::core
