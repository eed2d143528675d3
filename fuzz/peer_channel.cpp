// PeerChannel driven by a sequence of text and binary messages. The desktop
// key, the phone's key and both nonces are fixed, so the fuzzer can seal
// frames that open and reach Pairing and Established. Besides crashes it
// checks the rules every transition keeps.
//
// Input: one byte of set-up (bit 0: the phone is trusted; bit 1: a pairing
// token is pending), then operations: one op byte, then for the ops that take
// a payload one length byte and that many bytes.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/core/encoding.hpp"
#include "vesk/core/session.hpp"
#include "vesk/test_support/memory_store.hpp"

using namespace vesk::core;

namespace {

template <class T>
T filled(std::uint8_t v) {
    T a{};
    a.fill(v);
    return a;
}

const SecretKey DESKTOP_SECRET = filled<SecretKey>(0x11);
const SecretKey PHONE_SECRET = filled<SecretKey>(0x22);
const HandshakeNonce PHONE_NONCE = filled<HandshakeNonce>(0x33);
const HandshakeNonce DESKTOP_NONCE = filled<HandshakeNonce>(0x44);

struct Fixed {
    PublicKey desktop_public = public_key_of(DESKTOP_SECRET);
    PublicKey phone_public = public_key_of(PHONE_SECRET);
    ChannelKeys keys = *derive_keys(PHONE_SECRET, desktop_public, PHONE_NONCE, DESKTOP_NONCE);
    std::string hello = std::string(R"({"t":"hello","v":1,"pk":")") + encode_b64(phone_public) +
                        R"(","n":")" + encode_b64(PHONE_NONCE) + R"(","name":"phone"})";
};

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void check(bool ok) {
    if (!ok) std::abort();
}

// The rules every answer keeps: a Close comes alone and leaves the channel
// closed with one of the three codes; a closed channel stays closed; a device
// is known exactly when the channel is established.
void check_answer(const PeerActions& actions, PeerChannel::State before, const PeerChannel& ch) {
    using State = PeerChannel::State;
    bool closed = false;
    for (const auto& a : actions) {
        if (const auto* c = std::get_if<action::Close>(&a)) {
            closed = true;
            check(c->code == CLOSE_PROTOCOL_ERROR || c->code == CLOSE_NOT_TRUSTED ||
                  c->code == CLOSE_VERSION);
            check(actions.size() == 1);
        }
    }
    if (closed) check(ch.state() == State::Closed);
    if (before == State::Closed) check(ch.state() == State::Closed && closed);
    check(ch.device().has_value() == (ch.state() == State::Established));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixed fixed;
    if (size == 0) return 0;
    std::span<const std::uint8_t> in(data, size);
    const std::uint8_t setup = in[0];
    in = in.subspan(1);

    auto session = std::make_shared<Session>(std::make_unique<vesk::test_support::MemoryStore>());
    if (setup & 1) session->add_device(TrustedDevice{fixed.phone_public, "stored", 1});
    std::vector<std::uint8_t> token;
    if (setup & 2) token = session->begin_pairing();

    auto identity = std::make_shared<const Identity>(DESKTOP_SECRET);
    PeerChannel ch("desktop", identity, session, [] { return DESKTOP_NONCE; });
    CipherState phone_sending(fixed.keys.c2s);

    auto payload = [&in]() {
        std::span<const std::uint8_t> out;
        if (in.empty()) return out;
        const std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
        out = in.subspan(1, n);
        in = in.subspan(1 + n);
        return out;
    };

    while (!in.empty()) {
        const std::uint8_t op = in[0] % 8;
        in = in.subspan(1);
        const auto before = ch.state();
        PeerActions actions;
        switch (op) {
            case 0: {
                auto p = payload();
                actions = ch.on_text({reinterpret_cast<const char*>(p.data()), p.size()});
                break;
            }
            case 1: actions = ch.on_text(fixed.hello); break;
            case 2: actions = ch.on_binary(payload()); break;
            case 3: actions = ch.on_binary(phone_sending.seal(payload())); break;
            case 4: {
                const std::string env = to_envelope_json(Pair{token});
                actions = ch.on_binary(phone_sending.seal(as_bytes(env)));
                break;
            }
            case 5: {
                auto p = payload();
                static const char* kinds[] = {"ping", "pong", "clip", "paired"};
                const std::string env = std::string(R"({"t":")") + kinds[p.empty() ? 0 : p[0] % 4] +
                                        R"(","id":"i","text":"t","name":"n"})";
                actions = ch.on_binary(phone_sending.seal(as_bytes(env)));
                break;
            }
            case 6: {
                auto p = payload();
                actions = ch.send(Clip{"id", std::string(p.begin(), p.end()), false});
                check(actions.size() == (before == PeerChannel::State::Established ? 1u : 0u));
                check(ch.state() == before);
                continue;
            }
            default:
                if (session->pairing_pending()) {
                    session->end_pairing();
                } else {
                    token = session->begin_pairing();
                }
                continue;
        }
        check_answer(actions, before, ch);
    }
    return 0;
}
