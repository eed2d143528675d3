/*
 * Translates protocol messages between structs and JSON text. On the way out, a writer starts the
 * object with its "t" member, append_member adds the rest, and the outer function closes the
 * brace. On the way in, json::read_object yields values by field position, parse_envelope lifts
 * them into optional members, and from_envelope demands the ones its message kind needs. The
 * handshake texts, Hello and welcome, have their own functions because they are not envelopes.
 */
#include "vesk/core/messages.hpp"

#include <array>

#include "json_reader.hpp"
#include "vesk/core/encoding.hpp"
#include "vesk/core/random.hpp"

namespace vesk::core {
namespace {

// Upper bound of the escaped size, so that the output is allocated once.
std::size_t escaped_bound(std::string_view s) { return s.size() * 6 + 2; }

// Starts with a comma, so the object must already hold a member; callers write "t" or "v" by hand
// first. The value is escaped too, so a clip text may hold quotes or line breaks.
void append_member(std::string& out, std::string_view key, std::string_view value) {
    out.push_back(',');
    json::append_string(out, key);
    out.push_back(':');
    json::append_string(out, value);
}

// A view of the same memory, not a copy: it must not outlive `bytes`.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Null reads as absent for the optional keys only; "t" is required.
constexpr std::array<json::Field, 6> ENVELOPE_FIELDS = {{
    {"t", json::Type::String, false},
    {"token", json::Type::String, true},
    {"name", json::Type::String, true},
    {"id", json::Type::String, true},
    {"text", json::Type::String, true},
    {"sensitive", json::Type::Bool, true},
}};

// parse_hello picks values by position in this list, r[0] for "t" to r[4] for "name", so a
// reordering here has to be repeated there.
constexpr std::array<json::Field, 5> HELLO_FIELDS = {{
    {"t", json::Type::String, false},
    {"v", json::Type::UInt32, false},
    {"pk", json::Type::String, false},
    {"n", json::Type::String, false},
    {"name", json::Type::String, false},
}};

// Moves the string out of the record, so each value can be taken once only.
std::optional<std::string> take_text(json::Value& v) {
    if (!v.present) return std::nullopt;
    return std::move(v.text);
}

}  // namespace

namespace {
// Leaves the object open; both to_envelope_json overloads add the closing brace.
void write_clip(std::string& out, const Clip& m) {
    // Reserve for the common case of text without escapes; a text that
    // needs many escapes grows the buffer geometrically.
    out.reserve(64 + escaped_bound(m.id) + m.text.size() + m.text.size() / 8);
    out += R"({"t":"clip")";
    append_member(out, "id", m.id);
    append_member(out, "text", m.text);
    out += m.sensitive ? R"(,"sensitive":true)" : R"(,"sensitive":false)";
}
}  // namespace

std::string to_envelope_json(const Clip& clip) {
    std::string out;
    write_clip(out, clip);
    out.push_back('}');
    return out;
}

std::string to_envelope_json(const Message& message) {
    std::string out;
    struct Writer {
        std::string& out;
        void operator()(const Pair& m) {
            // The fixed text around the token takes 23 bytes, so the 32 reserved below cover it.
            const std::string token = encode_b64(m.token);
            out.reserve(32 + token.size());
            out += R"({"t":"pair")";
            append_member(out, "token", token);
        }
        void operator()(const Paired& m) {
            out.reserve(32 + escaped_bound(m.name));
            out += R"({"t":"paired")";
            append_member(out, "name", m.name);
        }
        void operator()(const Clip& m) { write_clip(out, m); }
        void operator()(const Ping&) { out += R"({"t":"ping")"; }
        void operator()(const Pong&) { out += R"({"t":"pong")"; }
    };
    std::visit(Writer{out}, message);
    out.push_back('}');
    return out;
}

// Accepts any string as "t", known or not; from_envelope decides which kinds exist.
std::optional<Envelope> parse_envelope(std::span<const std::uint8_t> bytes) {
    auto record = json::read_object(as_text(bytes), ENVELOPE_FIELDS);
    if (!record) return std::nullopt;
    auto& r = *record;
    if (!r[0].present) return std::nullopt;
    Envelope e;
    e.t = std::move(r[0].text);
    e.token = take_text(r[1]);
    e.name = take_text(r[2]);
    e.id = take_text(r[3]);
    e.text = take_text(r[4]);
    // Stays unset when missing or null, which leaves the default to from_envelope.
    if (r[5].present) e.sensitive = r[5].boolean;
    return e;
}

// Members that a kind does not use are ignored: a "ping" that also carries a "name" is still a
// Ping. An unknown "t" is absent, just like malformed input.
std::optional<Message> from_envelope(std::span<const std::uint8_t> bytes) {
    auto parsed = parse_envelope(bytes);
    if (!parsed) return std::nullopt;
    Envelope& e = *parsed;
    if (e.t == "pair") {
        if (!e.token) return std::nullopt;
        auto token = decode_b64(*e.token);
        if (!token) return std::nullopt;
        return Pair{std::move(*token)};
    }
    if (e.t == "paired") {
        if (!e.name) return std::nullopt;
        return Paired{std::move(*e.name)};
    }
    if (e.t == "clip") {
        if (!e.id || !e.text) return std::nullopt;
        return Clip{std::move(*e.id), std::move(*e.text), e.sensitive.value_or(false)};
    }
    if (e.t == "ping") return Ping{};
    if (e.t == "pong") return Pong{};
    return std::nullopt;
}

// "pk", "n" and "name" must be there, while a missing "t" or "v" keeps the value a new Hello
// starts with. PeerChannel::Impl::on_text judges the contents.
std::optional<Hello> parse_hello(std::string_view text) {
    auto record = json::read_object(text, HELLO_FIELDS);
    if (!record) return std::nullopt;
    auto& r = *record;
    if (!r[2].present || !r[3].present || !r[4].present) return std::nullopt;
    Hello h;
    if (r[0].present) h.t = std::move(r[0].text);
    if (r[1].present) h.v = static_cast<std::uint32_t>(r[1].number);
    h.pk = std::move(r[2].text);
    h.n = std::move(r[3].text);
    h.name = std::move(r[4].text);
    return h;
}

std::string welcome_json(const PublicKey& desktop_key, const HandshakeNonce& desktop_nonce,
                         WelcomeStatus status) {
    std::string out;
    out.reserve(128);
    out += R"({"t":"welcome","v":)";
    // The version is a bare number, which append_member would put in quotes.
    out += std::to_string(PROTOCOL_VERSION);
    append_member(out, "pk", encode_b64(desktop_key));
    append_member(out, "n", encode_b64(desktop_nonce));
    append_member(out, "status", status == WelcomeStatus::Trusted ? "trusted" : "pairing");
    out.push_back('}');
    return out;
}

Clip new_clip(std::string text) {
    auto bytes = random_array<16>();
    // These two lines set the version and variant bits of a version 4 UUID: a bytes[6] of 0xA7
    // becomes 0x47, and a bytes[8] of 0xE5 becomes 0xA5. The other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    const std::string hex = hex_lower(bytes);
    std::string id;
    // 32 hex digits and four dashes, grouped 8-4-4-4-12.
    id.reserve(36);
    id.append(hex, 0, 8).append(1, '-');
    id.append(hex, 8, 4).append(1, '-');
    id.append(hex, 12, 4).append(1, '-');
    id.append(hex, 16, 4).append(1, '-');
    id.append(hex, 20, 12);
    return Clip{std::move(id), std::move(text), false};
}

}  // namespace vesk::core
