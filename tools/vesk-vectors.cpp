// vesk-vectors: the protocol's fixed test vectors, for phone-app developers
// and the independent interop suite.
//
//   vesk-vectors          prints the vectors as JSON (docs/protocol-vectors.json)
//   vesk-vectors serve    answers one request per line on stdin, hex fields
//                         ("-" for empty):
//     derive OWN_SECRET PEER_PUBLIC PHONE_NONCE DESKTOP_NONCE -> C2S S2C | refused
//     seal KEY COUNTER PLAINTEXT                              -> FRAME
//     open KEY COUNTER FRAME                  -> ok PLAINTEXT | TooShort | WrongNonce | Forged
//     envelope BYTES              -> ok JSON (the message written back) | invalid
//     hello TEXT                  -> ok T V PK N NAME (strings as hex) | invalid

#include <boost/json.hpp>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/core/crypto.hpp"
#include "vesk/core/encoding.hpp"
#include "vesk/core/messages.hpp"
#include "vesk/test_support/hex.hpp"

namespace {

using namespace vesk::core;
using Bytes = std::vector<std::uint8_t>;

// "-" stands for no bytes.
Bytes unhex(std::string_view hex) {
    // A request splits on whitespace, so an empty field would vanish from the line. The dash keeps
    // its place, and hex_or_dash writes the same mark in replies.
    if (hex == "-") return {};
    return vesk::test_support::unhex(hex);
}

using vesk::test_support::unhex_array;

std::string hex_or_dash(std::span<const std::uint8_t> b) { return b.empty() ? "-" : hex_lower(b); }

// Views the string's own bytes without copying, so the string must outlive the span. A temporary
// passed directly inside a call lasts until that full expression ends.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A state at `counter`: a state starts at 0 and only moves by sealing or
// opening, so walk it there.
CipherState sending_at(const SymmetricKey& key, std::uint64_t counter) {
    CipherState state(key);
    // For counter 3 this seals three empty frames, numbered 0, 1 and 2, and discards them, leaving
    // 3 as the next counter. The work grows with the counter, which is why parse_counter caps it.
    for (std::uint64_t i = 0; i < counter; ++i) state.seal({});
    return state;
}

CipherState receiving_at(const SymmetricKey& key, std::uint64_t counter) {
    CipherState peer(key);
    CipherState state(key);
    // Two states with the same key move in step: the peer seals frame i and the other opens it.
    // Opening is the only way to advance a receiver, and a failed open leaves its counter where it
    // was, so a failure here must stop the walk.
    for (std::uint64_t i = 0; i < counter; ++i) {
        if (!state.open(peer.seal({}))) throw std::logic_error("own frame did not open");
    }
    return state;
}

std::uint64_t parse_counter(const std::string& text) {
    const std::uint64_t c = std::stoull(text);
    // The cap bounds the walk in sending_at and receiving_at; 100000 itself is accepted. A "-1" is
    // caught here too, since stoull wraps it to the largest 64-bit value instead of refusing it.
    if (c > 100000) throw std::invalid_argument("counter too large for this tool");
    return c;
}

std::string serve_line(const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    // The count must match exactly, and each branch calls this before indexing args.
    auto need = [&](std::size_t n) {
        if (args.size() != n) throw std::invalid_argument("wrong number of fields");
    };
    if (op == "derive") {
        need(4);
        // The phone's nonce comes first whichever side is asking; only the secret and public key
        // change places. Swapping the nonces changes the salt and so both keys.
        const auto keys = derive_keys(unhex_array<32>(args[0]), unhex_array<32>(args[1]),
                                      unhex_array<16>(args[2]), unhex_array<16>(args[3]));
        if (!keys) return "refused";
        return hex_lower(keys->c2s) + " " + hex_lower(keys->s2c);
    }
    if (op == "seal") {
        need(3);
        CipherState state = sending_at(unhex_array<32>(args[0]), parse_counter(args[1]));
        // Even an empty plaintext gives 28 bytes, 56 hex digits, so the reply needs no dash.
        return hex_lower(state.seal(unhex(args[2])));
    }
    if (op == "open") {
        need(3);
        CipherState state = receiving_at(unhex_array<32>(args[0]), parse_counter(args[1]));
        const auto result = state.open(unhex(args[2]));
        if (result) return "ok " + hex_or_dash(*result);
        // Each error has its own reply word. An enumerator added to OpenError needs a case here,
        // or control runs on to the final throw and the reply becomes "unknown request".
        switch (result.error()) {
            case OpenError::TooShort: return "TooShort";
            case OpenError::WrongNonce: return "WrongNonce";
            case OpenError::Forged: return "Forged";
        }
    }
    if (op == "envelope") {
        need(1);
        const auto message = from_envelope(unhex(args[0]));
        if (!message) return "invalid";
        // The reply is rebuilt from the typed message rather than echoed, so it shows what the
        // parser understood, in this program's own key order and spacing.
        return "ok " + hex_lower(bytes_of(to_envelope_json(*message)));
    }
    if (op == "hello") {
        need(1);
        // Held in a named variable because parse_hello gets a view into these bytes.
        const Bytes text = unhex(args[0]);
        const auto hello = parse_hello({reinterpret_cast<const char*>(text.data()), text.size()});
        if (!hello) return "invalid";
        // Strings go out as hex so that spaces inside them can't split a field: "Pixel 8" becomes
        // 506978656c2038. The version stays decimal.
        return "ok " + hex_or_dash(bytes_of(hello->t)) + " " + std::to_string(hello->v) + " " +
               hex_or_dash(bytes_of(hello->pk)) + " " + hex_or_dash(bytes_of(hello->n)) + " " +
               hex_or_dash(bytes_of(hello->name));
    }
    throw std::invalid_argument("unknown request");
}

int serve() {
    for (std::string line; std::getline(std::cin, line);) {
        // An exception turns into an "error" reply for that line and the loop goes on, so a bad
        // request doesn't end the session and replies stay paired with requests. The flush lets a
        // client wait for each reply before sending its next request.
        try {
            std::cout << serve_line(line) << '\n' << std::flush;
        } catch (const std::exception& e) {
            std::cout << "error " << e.what() << '\n' << std::flush;
        }
    }
    return 0;
}

// ---- the published vectors -----------------------------------------------------

struct Case {
    const char* name;
    const char* desktop_secret;
    const char* phone_secret;
    const char* phone_nonce;
    const char* desktop_nonce;
    const char* phone_name;
    const char* desktop_name;
    const char* token;
    Clip clip;
};

const Case CASES[] = {
    {"basic", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
     "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
     "000102030405060708090a0b0c0d0e0f", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "Pixel 8",
     "Bureau de L\u00e9a", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     Clip{"3b2f1e4c-9a7d-4c21-8e5f-0a1b2c3d4e5f", "Bonjour \xf0\x9f\x91\x8b", false}},
    {"escapes-and-sensitive", "a8abababababababababababababababababababababababababababababab6b",
     "c8a9d5a91091ad851c668b0736c1c9a02936c0d3ad62670858088047ba057475",
     "5e1f3a9c0b7d42e68f01a2b3c4d5e6f7", "0123456789abcdef0123456789abcdef",
     "T\xc3\xa9l\xc3\xa9phone \"pro\"", "PC\\bureau",
     "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100",
     Clip{"c0ffee00-1234-4abc-9def-000000000001", "mot de passe:\thunter2\n\x01\"\\", true}},
};

boost::json::object build_case(const Case& c) {
    const auto desktop_secret = unhex_array<32>(c.desktop_secret);
    const auto phone_secret = unhex_array<32>(c.phone_secret);
    const auto phone_nonce = unhex_array<16>(c.phone_nonce);
    const auto desktop_nonce = unhex_array<16>(c.desktop_nonce);
    const PublicKey desktop_public = public_key_of(desktop_secret);
    const PublicKey phone_public = public_key_of(phone_secret);
    // The desktop's side of the derivation; the phone's must agree.
    const auto keys = derive_keys(desktop_secret, phone_public, phone_nonce, desktop_nonce);
    const auto phone_keys = derive_keys(phone_secret, desktop_public, phone_nonce, desktop_nonce);
    // Presence is tested before either result is dereferenced. Keys are named by direction, not by
    // owner, so c2s must equal c2s on both sides.
    if (!keys || !phone_keys || keys->c2s != phone_keys->c2s || keys->s2c != phone_keys->s2c) {
        throw std::logic_error("the two sides disagree");
    }

    boost::json::object hello;
    hello["t"] = "hello";
    hello["v"] = 1;
    hello["pk"] = encode_b64(phone_public);
    hello["n"] = encode_b64(phone_nonce);
    hello["name"] = c.phone_name;

    // A pairing session: the phone proves the token, the desktop confirms
    // with its name, the desktop sends a clip, the phone pings.
    CipherState c2s(keys->c2s);
    CipherState s2c(keys->s2c);
    const Message messages[] = {Pair{unhex(c.token)}, Paired{c.desktop_name}, c.clip, Ping{}};
    // Matched to messages by index, so the two arrays must change together. Each direction counts
    // separately: the four frames carry c2s 0, s2c 0, s2c 1 and c2s 1.
    CipherState* directions[] = {&c2s, &s2c, &s2c, &c2s};
    boost::json::array frames;
    for (std::size_t i = 0; i < std::size(messages); ++i) {
        const std::string envelope = to_envelope_json(messages[i]);
        CipherState& state = *directions[i];
        boost::json::object frame;
        // Compares addresses, which works because state is a reference to one of the two ciphers,
        // not a copy.
        frame["direction"] = &state == &c2s ? "c2s" : "s2c";
        // Read before the seal below, which advances it; afterwards it would name the following
        // frame.
        frame["counter"] = state.counter();
        frame["envelope"] = envelope;
        frame["frame"] = hex_lower(state.seal(bytes_of(envelope)));
        frames.push_back(std::move(frame));
    }

    boost::json::object out;
    out["name"] = c.name;
    out["desktop_secret"] = c.desktop_secret;
    out["desktop_public"] = hex_lower(desktop_public);
    out["phone_secret"] = c.phone_secret;
    out["phone_public"] = hex_lower(phone_public);
    out["phone_nonce"] = c.phone_nonce;
    out["desktop_nonce"] = c.desktop_nonce;
    // Stored as a string holding the message text, not as a nested object, so the indented
    // printing leaves its spacing and key order alone.
    out["hello"] = boost::json::serialize(hello);
    out["welcome"] = welcome_json(desktop_public, desktop_nonce, WelcomeStatus::Pairing);
    out["c2s"] = hex_lower(keys->c2s);
    out["s2c"] = hex_lower(keys->s2c);
    out["frames"] = std::move(frames);
    return out;
}

// Indented output with keys in insertion order, stable across runs so that the
// published file can be compared byte for byte.
void pretty(std::ostream& os, const boost::json::value& v, int indent) {
    const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
    const std::string inner(static_cast<std::size_t>(indent + 1) * 2, ' ');
    if (v.is_object()) {
        const auto& o = v.get_object();
        os << "{\n";
        std::size_t i = 0;
        for (const auto& kv : o) {
            // Serialized as a JSON string so that the key is quoted and escaped.
            os << inner << boost::json::serialize(boost::json::string(kv.key())) << ": ";
            pretty(os, kv.value(), indent + 1);
            os << (++i < o.size() ? ",\n" : "\n");
        }
        os << pad << "}";
    } else if (v.is_array()) {
        const auto& a = v.get_array();
        os << "[\n";
        for (std::size_t i = 0; i < a.size(); ++i) {
            os << inner;
            pretty(os, a[i], indent + 1);
            os << (i + 1 < a.size() ? ",\n" : "\n");
        }
        os << pad << "]";
    } else {
        os << boost::json::serialize(v);
    }
}

int print_vectors() {
    boost::json::object doc;
    doc["about"] =
        "Vesk protocol vectors: hex bytes unless named otherwise. "
        "Each frame is sealed with ChaCha20-Poly1305 under the key of its direction, "
        "nonce = 4 zero bytes || counter (8 bytes, big-endian), associated data \"vesk/v1\".";
    doc["associated_data"] = std::string(ASSOCIATED_DATA);
    boost::json::array cases;
    // Every case is built before the first byte is printed, so one that throws leaves no partial
    // document on stdout.
    for (const Case& c : CASES) cases.push_back(build_case(c));
    doc["cases"] = std::move(cases);
    pretty(std::cout, doc, 0);
    std::cout << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "serve") return serve();
    if (argc == 1) return print_vectors();
    // Goes to stderr, keeping stdout for vectors and replies alone.
    std::cerr << "usage: vesk-vectors [serve]\n";
    return 2;
}
