/*
 * Checks the primitives behind a channel first, then the channel built from them. Key agreement,
 * key derivation and authenticated encryption are compared with fixed vectors in the code and with
 * JSON vector files read at run time. The later tests give two fixed peers the same pair of
 * handshake nonces, derive one key per direction, and pass sealed frames from one CipherState to
 * another. Sender and receiver each hold a counter that must stay in step, so the order of seal
 * and open calls in those tests is part of what they check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "crypto_internal.hpp"
#include "vesk/core/crypto.hpp"
#include "vesk/test_support/hex.hpp"

namespace vesk::core {
namespace {

using test_support::as_bytes;
using test_support::unhex;
using test_support::unhex_array;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file before testing the stream. A failed open leaves the stream in a failed
// state that the copy does not clear, so a missing file is reported with its path and not as a
// JSON parse error.
boost::json::value load_wycheproof(const char* name) {
    const std::string path = std::string(VESK_TESTDATA_DIR) + "/wycheproof/" + name;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) throw std::runtime_error("cannot read " + path);
    return boost::json::parse(text.str());
}

// Returns a copy of the field. A missing key or a value that is not a string throws, which fails
// the test instead of passing an empty vector on.
std::string str(const boost::json::value& v, const char* key) {
    return std::string(v.at(key).as_string());
}

// ---- X25519 -------------------------------------------------------------------

TEST(X25519, Rfc7748ScalarMultiplication) {
    const struct {
        const char* scalar;
        const char* u;
        const char* out;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        const auto out = detail::x25519(unhex_array<32>(c.scalar), unhex_array<32>(c.u));
        // The agreement can be refused, so the result is tested before it is dereferenced; ASSERT
        // leaves the test at once, where EXPECT would go on to read a missing value.
        ASSERT_TRUE(out);
        EXPECT_EQ(Bytes(out->begin(), out->end()), unhex(c.out));
    }
}

// Feeds each result back in as the next scalar, so an arithmetic slip that single vectors miss has
// 1000 rounds to show itself. Scalar and point both start as the byte 9 followed by 31 zeros. The
// value is compared after round 1 and again after round 1000.
TEST(X25519, Rfc7748Iterations) {
    std::array<std::uint8_t, 32> k{9};
    std::array<std::uint8_t, 32> u{9};
    for (int i = 1; i <= 1000; ++i) {
        auto next = detail::x25519(k, u);
        ASSERT_TRUE(next);
        // The old scalar becomes the next point, so this must come before k is overwritten; the
        // other way round, both would hold the new result.
        u = k;
        k = *next;
        if (i == 1) {
            EXPECT_EQ(Bytes(k.begin(), k.end()),
                      unhex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
        }
    }
    EXPECT_EQ(Bytes(k.begin(), k.end()),
              unhex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519, Rfc7748DiffieHellman) {
    const auto alice =
        unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob =
        unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto alice_pub = public_key_of(alice);
    const auto bob_pub = public_key_of(bob);
    EXPECT_EQ(Bytes(alice_pub.begin(), alice_pub.end()),
              unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(Bytes(bob_pub.begin(), bob_pub.end()),
              unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const auto shared = unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    const auto ab = detail::x25519(alice, bob_pub);
    const auto ba = detail::x25519(bob, alice_pub);
    ASSERT_TRUE(ab && ba);
    // Each side is compared with the expected value and not merely with the other, since an error
    // common to both directions would still let them agree.
    EXPECT_EQ(Bytes(ab->begin(), ab->end()), shared);
    EXPECT_EQ(Bytes(ba->begin(), ba->end()), shared);
}

// The last own key built is shared by every thread; threads that alternate
// two own secrets must each get the agreement of the secret they gave, and a
// thread's end must leave nothing of the shared key to free.
TEST(X25519, ThreadsAlternatingOwnSecretsEachGetTheirOwnAgreement) {
    const auto alice =
        unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob =
        unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto alice_pub = public_key_of(alice);
    const auto bob_pub = public_key_of(bob);
    const auto shared = unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Agreeing with oneself tells which own key was used.
    const auto alice_self = detail::x25519(alice, alice_pub);
    const auto bob_self = detail::x25519(bob, bob_pub);
    // The threads dereference these two without a check of their own, so both must hold a value
    // before any thread starts.
    ASSERT_TRUE(alice_self && bob_self);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest is captured by reference and outlives the threads through the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Neighbouring threads start on opposite secrets: at i = 0, threads 0 and 2 use
                // alice while 1 and 3 use bob, and each switches on every round.
                const bool as_alice = (i + t) % 2 == 0;
                const auto& own = as_alice ? alice : bob;
                const auto peer = detail::x25519(own, as_alice ? bob_pub : alice_pub);
                const auto self = detail::x25519(own, as_alice ? alice_pub : bob_pub);
                // Either call shows a mixed-up own key. If bob's key were used when alice's was
                // given, the first would yield bob_self instead of shared, and the second shared
                // instead of alice_self. Failures are only counted here and judged after the
                // joins.
                if (!peer || Bytes(peer->begin(), peer->end()) != shared || !self ||
                    *self != *(as_alice ? alice_self : bob_self))
                    ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(X25519, Wycheproof) {
    const auto doc = load_wycheproof("x25519_test.json");
    int computed = 0;
    int refused = 0;
    for (const auto& group : doc.at("testGroups").as_array()) {
        for (const auto& t : group.at("tests").as_array()) {
            const auto id = t.at("tcId").as_int64();
            const auto shared = unhex(str(t, "shared"));
            const auto out = detail::x25519(unhex_array<32>(str(t, "private")),
                                            unhex_array<32>(str(t, "public")));
            // The expected outcome is taken from the shared value and not from the vector's own
            // result field: 32 zero bytes mean a refusal, and anything else must be computed
            // exactly.
            if (shared == Bytes(32, 0)) {
                // Low-order points: every such agreement is refused.
                EXPECT_FALSE(out) << "tcId " << id;
                ++refused;
            } else {
                ASSERT_TRUE(out) << "tcId " << id;
                EXPECT_EQ(Bytes(out->begin(), out->end()), shared) << "tcId " << id;
                ++computed;
            }
        }
    }
    // Minimum counts keep the test from passing when the file holds few or no vectors, in which
    // case the loops would check next to nothing.
    EXPECT_GT(computed, 400);
    EXPECT_GT(refused, 20);
}

// ---- HKDF-SHA256 ---------------------------------------------------------------

Bytes range(int from, int to) {
    // The range is half-open: range(0xf0, 0xfa) gives the ten bytes f0 to f9. The bounds are int
    // because an end of 0x100 is needed to include ff, and a byte would wrap it to 0 and give an
    // empty range.
    Bytes b;
    for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

TEST(Hkdf, Rfc5869Sha256Cases) {
    const struct {
        const char* name;
        Bytes ikm, salt, info;
        const char* okm;
    } cases[] = {
        {"A.1", Bytes(22, 0x0b), range(0, 13), range(0xf0, 0xfa),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.2", range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
         "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
         "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"A.3",
         Bytes(22, 0x0b),
         {},
         {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        const Bytes okm = unhex(c.okm);
        // The table lists ikm before salt, but the function takes salt first; both are byte
        // strings, so a swap would compile. The requested length is that of the expected output:
        // 82 bytes in A.2, which needs three 32-byte hash blocks with the last one cut short.
        EXPECT_EQ(detail::hkdf_sha256(c.salt, c.ikm, c.info, okm.size()), okm) << c.name;
    }
}

// ---- ChaCha20-Poly1305 ---------------------------------------------------------

TEST(Aead, Rfc8439Section282) {
    const auto key =
        unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto nonce = unhex_array<12>("070000004041424344454647");
    const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.";
    const Bytes expected = unhex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
        "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
        "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");
    // The seal call receives only a pointer, so the caller must provide room for the ciphertext
    // plus a 16-byte tag: 114 + 16 = 130 bytes here.
    Bytes sealed(plaintext.size() + 16);
    detail::aead_seal(key, nonce, aad, as_bytes(plaintext), sealed.data());
    EXPECT_EQ(sealed, expected);
    const auto opened = detail::aead_open(key, nonce, aad, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(test_support::as_string(*opened), plaintext);
}

TEST(Aead, Wycheproof) {
    const auto doc = load_wycheproof("chacha20_poly1305_test.json");
    int valid = 0;
    int invalid = 0;
    for (const auto& group : doc.at("testGroups").as_array()) {
        // The frame format fixes 96-bit nonces; other sizes are not reachable.
        if (group.at("ivSize").as_int64() != 96) continue;
        for (const auto& t : group.at("tests").as_array()) {
            const auto id = t.at("tcId").as_int64();
            const auto key = unhex_array<32>(str(t, "key"));
            // Exactly 12 bytes, as groups with another nonce size than 96 bits were skipped above.
            const auto nonce = unhex_array<12>(str(t, "iv"));
            const Bytes aad = unhex(str(t, "aad"));
            const Bytes msg = unhex(str(t, "msg"));
            Bytes sealed = unhex(str(t, "ct"));
            const Bytes tag = unhex(str(t, "tag"));
            // The vectors keep ciphertext and tag apart, while aead_open expects them in one
            // buffer with the tag last.
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            const auto opened = detail::aead_open(key, nonce, aad, sealed);
            if (str(t, "result") == "invalid") {
                EXPECT_FALSE(opened) << "tcId " << id;
                ++invalid;
            } else {
                ASSERT_TRUE(opened) << "tcId " << id;
                EXPECT_EQ(*opened, msg) << "tcId " << id;
                Bytes resealed(msg.size() + 16);
                detail::aead_seal(key, nonce, aad, msg, resealed.data());
                // Sealing is deterministic for a given key, nonce and associated data, so the new
                // output must match the vector byte for byte, tag included.
                EXPECT_EQ(resealed, sealed) << "tcId " << id;
                ++valid;
            }
        }
    }
    EXPECT_GT(valid, 200);
    EXPECT_GT(invalid, 40);
}

// ---- Channel keys and frames ---------------------------------------------------

struct Peers {
    // Both secrets are those of the X25519 tests above, whose agreement is known to exist. That is
    // why the two methods below dereference the derived keys without a check.
    SecretKey desktop =
        unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    SecretKey phone =
        unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    HandshakeNonce phone_nonce = unhex_array<16>("000102030405060708090a0b0c0d0e0f");
    HandshakeNonce desktop_nonce = unhex_array<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

    // Both methods pass the phone's nonce first, whichever side is deriving. The order is part of
    // the construction, and a side that swapped it would get different keys.
    ChannelKeys desktop_keys() const {
        return *derive_keys(desktop, public_key_of(phone), phone_nonce, desktop_nonce);
    }
    ChannelKeys phone_keys() const {
        return *derive_keys(phone, public_key_of(desktop), phone_nonce, desktop_nonce);
    }
};

TEST(DeriveKeys, FollowsTheConstructionFromEitherSide) {
    const Peers p;
    const ChannelKeys d = p.desktop_keys();
    const ChannelKeys ph = p.phone_keys();
    EXPECT_EQ(d.c2s, ph.c2s);
    EXPECT_EQ(d.s2c, ph.s2c);
    // The two directions must not share a key: both counters start at 0, so a shared key would be
    // used twice with the same nonce.
    EXPECT_NE(d.c2s, d.s2c);

    // Recomputed from the primitives: salt is the phone's nonce first.
    const auto shared = detail::x25519(p.desktop, public_key_of(p.phone));
    Bytes salt(p.phone_nonce.begin(), p.phone_nonce.end());
    salt.insert(salt.end(), p.desktop_nonce.begin(), p.desktop_nonce.end());
    // The same salt and secret serve both directions; only the label tells the two keys apart.
    // Changing a label breaks agreement with a peer that still uses the old one.
    const Bytes c2s = detail::hkdf_sha256(salt, *shared, as_bytes("vesk/v1 c2s"), 32);
    const Bytes s2c = detail::hkdf_sha256(salt, *shared, as_bytes("vesk/v1 s2c"), 32);
    EXPECT_EQ(Bytes(d.c2s.begin(), d.c2s.end()), c2s);
    EXPECT_EQ(Bytes(d.s2c.begin(), d.s2c.end()), s2c);
}

TEST(DeriveKeys, RefusesLowOrderPeerKeys) {
    const Peers p;
    // u = 0, u = 1 and a point of order 8: each gives an all-zero agreement.
    const char* low_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    };
    for (const char* hex : low_order) {
        EXPECT_FALSE(derive_keys(p.desktop, unhex_array<32>(hex), p.phone_nonce, p.desktop_nonce))
            << hex;
    }
}

TEST(CipherState, FrameLayoutAndCounters) {
    CipherState s(Peers{}.desktop_keys().s2c);
    const Bytes first = s.seal({});
    const Bytes second = s.seal(as_bytes("hi"));
    // An empty message still costs 28 bytes, a 12-byte nonce and a 16-byte tag, and the two bytes
    // of "hi" make it 30.
    EXPECT_EQ(first.size(), FRAME_OVERHEAD);
    EXPECT_EQ(second.size(), FRAME_OVERHEAD + 2);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 12), Bytes(12, 0));
    // The nonce is the frame counter with its lowest byte last, and the first frame carries 0.
    // After two seals counter() gives 2, the number of the next frame.
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 12),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(s.counter(), 2u);
}

TEST(CipherState, OpensInOrderOnlyAndFailuresKeepState) {
    const Peers p;
    CipherState phone_send(p.phone_keys().c2s);
    CipherState desktop_recv(p.desktop_keys().c2s);

    const Bytes f0 = phone_send.seal({});
    const Bytes f1 = phone_send.seal(as_bytes("one"));
    const Bytes f2 = phone_send.seal(as_bytes("two"));

    // This frame carries nonce 1 while the receiver still expects 0. It is refused now but opens
    // further down, once f0 has been taken.
    auto r = desktop_recv.open(f1);  // skipped counter
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OpenError::WrongNonce);

    r = desktop_recv.open(f0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());

    r = desktop_recv.open(f0);  // replay
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OpenError::WrongNonce);

    // One byte short of the 28-byte minimum. The nonce inside is the expected 1, so the length
    // alone causes the refusal.
    r = desktop_recv.open(Bytes(f1.begin(), f1.begin() + 27));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OpenError::TooShort);

    Bytes bad_tag = f1;
    // The last byte belongs to the tag. The nonce is left intact so that the frame gets past the
    // counter check and fails on authentication.
    bad_tag.back() ^= 1;
    r = desktop_recv.open(bad_tag);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OpenError::Forged);

    Bytes bad_body = f1;
    // Index 12 is the first ciphertext byte, right after the nonce.
    bad_body[12] ^= 0x80;
    r = desktop_recv.open(bad_body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OpenError::Forged);
    // Only f0 has been accepted so far. Had a refused frame advanced the counter, the genuine f1
    // below would fail with WrongNonce.
    EXPECT_EQ(desktop_recv.counter(), 1u);

    r = desktop_recv.open(f1);  // the failures left the state usable
    ASSERT_TRUE(r);
    EXPECT_EQ(test_support::as_string(*r), "one");
    r = desktop_recv.open(f2);
    ASSERT_TRUE(r);
    EXPECT_EQ(test_support::as_string(*r), "two");
    EXPECT_EQ(desktop_recv.counter(), 3u);
}

TEST(CipherState, WrongTagOnMinimalFrame) {
    const Peers p;
    CipherState send(p.phone_keys().c2s);
    CipherState recv(p.desktop_keys().c2s);
    Bytes frame(FRAME_OVERHEAD, 0);  // right nonce (counter 0), garbage tag
    auto r = recv.open(frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OpenError::Forged);
    // The genuine first frame also carries nonce 0, so it opens only if the forged one did not use
    // that number up.
    r = recv.open(send.seal({}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
}

TEST(CipherState, MismatchedPeersGetForged) {
    const Peers p;
    const ChannelKeys keys = p.desktop_keys();
    const Bytes message = {1, 2, 3};

    // A frame sealed with s2c does not open with c2s.
    CipherState s2c(keys.s2c);
    CipherState c2s(keys.c2s);
    // Both states are at counter 0, so the nonce matches and the different key is what makes the
    // open fail.
    EXPECT_EQ(c2s.open(s2c.seal(message)).error(), OpenError::Forged);

    // A peer that puts the desktop's nonce first in the salt.
    const ChannelKeys swapped =
        *derive_keys(p.phone, public_key_of(p.desktop), p.desktop_nonce, p.phone_nonce);
    CipherState swapped_send(swapped.c2s);
    CipherState recv(keys.c2s);
    EXPECT_EQ(recv.open(swapped_send.seal(message)).error(), OpenError::Forged);

    // A peer that leaves the associated data out.
    Bytes frame(12, 0);
    // The 12 zero bytes are the nonce for counter 0, equal to the empty nonce given to the seal
    // below. Ciphertext and tag, 3 + 16 bytes, are written after them.
    frame.resize(12 + message.size() + 16);
    detail::aead_seal(keys.c2s, {}, {}, message, frame.data() + 12);
    EXPECT_EQ(recv.open(frame).error(), OpenError::Forged);

    // The same construction with "vesk/v1" opens.
    detail::aead_seal(keys.c2s, {}, as_bytes(ASSOCIATED_DATA), message, frame.data() + 12);
    // recv has refused two frames by now and must still be at counter 0 for this one to open. It
    // also shows that the hand-built layout is right, so the refusal just before came from the
    // absent associated data.
    auto r = recv.open(frame);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, message);
}

TEST(CipherState, MoveKeepsKeyAndCounter) {
    const Peers p;
    CipherState send(p.phone_keys().c2s);
    CipherState recv(p.desktop_keys().c2s);
    // Moves the receiver on to counter 1 before it is moved from, since a fresh counter of 0 could
    // not be told from one that the move had reset.
    ASSERT_TRUE(recv.open(send.seal({})));
    CipherState moved(std::move(recv));
    EXPECT_EQ(moved.counter(), 1u);
    // The sender's second frame carries nonce 1, so it opens only if both the key and the counter
    // came across.
    auto r = moved.open(send.seal(as_bytes("x")));
    ASSERT_TRUE(r);
}

}  // namespace
}  // namespace vesk::core
