#include "vesk/core/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "crypto_internal.hpp"
#include "vesk/core/fatal.hpp"
#include "vesk/core/threads.hpp"

namespace vesk::core {
namespace {

constexpr std::size_t TAG_SIZE = 16;
constexpr std::size_t NONCE_SIZE = 12;
constexpr char SEAL_FAILED[] = "ChaCha20-Poly1305 encryption of an in-memory buffer cannot fail";

// These deleters let unique_ptr own the libcrypto objects, so early returns such as the tag
// mismatch in aead_open free them too.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// Fetched once: implicit fetches by name on every call cost more than a small
// frame's encryption.
const EVP_CIPHER* chacha20_poly1305() {
    // The initialiser of a local static runs once even when threads race here. The fetched object
    // is kept for the life of the process, so callers must not free it.
    static EVP_CIPHER* const cipher = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        if (c == nullptr) fatal("ChaCha20-Poly1305 is unavailable in libcrypto");
        return c;
    }();
    return cipher;
}

EVP_KDF* hkdf() {
    // Kept for the whole process, like the cipher above.
    static EVP_KDF* const kdf = [] {
        EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        if (k == nullptr) fatal("HKDF is unavailable in libcrypto");
        return k;
    }();
    return kdf;
}

// One HKDF operation in the given mode (EVP_KDF_HKDF_MODE_*).
void hkdf_run(int mode, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    KdfCtx ctx(EVP_KDF_CTX_new(hkdf()));
    if (!ctx) fatal("out of memory for an HKDF context");
    // OSSL_PARAM wants non-const pointers; the buffers are only read.
    auto octets = [](const char* name, std::span<const std::uint8_t> s) {
        // An empty span may carry a null pointer; this byte gives the parameter a real address
        // with length zero.
        static std::uint8_t empty = 0;
        return OSSL_PARAM_construct_octet_string(
            name, s.empty() ? &empty : const_cast<std::uint8_t*>(s.data()), s.size());
    };
    char digest[] = "SHA256";
    // Sized for the fullest list: extract-and-expand uses mode, digest, key, salt, info and the
    // end marker, six entries.
    OSSL_PARAM params[6];
    std::size_t i = 0;
    params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[i++] = octets(OSSL_KDF_PARAM_KEY, key);
    // Salt belongs to the extract step and info to the expand step, so each is left out of the
    // mode that does not use it. In expand-only mode the key is the output of an earlier extract.
    if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY) params[i++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY) params[i++] = octets(OSSL_KDF_PARAM_INFO, info);
    // libcrypto reads the list up to this marker, so it has to follow the last parameter added.
    params[i] = OSSL_PARAM_construct_end();
    // The lengths asked for are valid, so only a failed allocation gets here.
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        fatal("HKDF-SHA256 derivation failed");
    }
}

Pkey x25519_private(std::span<const std::uint8_t, 32> secret) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    if (!key) fatal("out of memory for an X25519 key");
    return key;
}

// Building a key from a secret also computes its public half, a second
// scalar multiplication. A side's own secret is the same for every
// connection, so the last key built is kept for all threads: an EVP_PKEY that
// no one changes may be used by several at once. Not a thread_local: with
// mingw-w64's emulated TLS, a thread-local destructor runs after the thread's
// TLS block has been freed, so it would free the key through a dangling
// pointer and wipe memory the heap has taken back.
struct OwnKey {
    std::array<std::uint8_t, 32> secret{};
    Pkey key;
    OwnKey() = default;
    OwnKey(const OwnKey&) = delete;
    OwnKey& operator=(const OwnKey&) = delete;
    ~OwnKey() { OPENSSL_cleanse(secret.data(), secret.size()); }
};

std::shared_ptr<const OwnKey> own_key(std::span<const std::uint8_t, 32> secret) {
    struct Last {
        std::mutex lock;
        std::shared_ptr<const OwnKey> key;
    };
    // Made once libcrypto is set up and never destroyed: a destructor at exit
    // could run after libcrypto's own cleanup.
    static Last& last = *[] {
        OPENSSL_init_crypto(0, nullptr);
        return new Last;
    }();
    std::shared_ptr<const OwnKey> kept;
    {
        auto held = lock_named(last.lock, "own key lock");
        kept = last.key;
    }
    if (kept && CRYPTO_memcmp(kept->secret.data(), secret.data(), secret.size()) == 0) return kept;
    auto built = std::make_shared<OwnKey>();
    built->key = x25519_private(secret);
    std::memcpy(built->secret.data(), secret.data(), secret.size());
    {
        auto held = lock_named(last.lock, "own key lock");
        // The one replaced is freed outside the lock, with its last copy.
        kept = std::exchange(last.key, built);
    }
    return built;
}

// Writes the counter big-endian into bytes 4 to 11 and leaves the first four at zero: counter 258
// (0x0102) gives ten zero bytes, then 01 02.
detail::AeadNonce frame_nonce(std::uint64_t counter) {
    detail::AeadNonce nonce{};
    for (int i = 0; i < 8; ++i) {
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    }
    return nonce;
}

// Authenticated with every frame but not sent in it, so both ends must hold the same constant or
// each tag check fails.
std::span<const std::uint8_t> associated_data() {
    return {reinterpret_cast<const std::uint8_t*>(ASSOCIATED_DATA.data()), ASSOCIATED_DATA.size()};
}

// EVP takes int lengths; a frame beyond that is split into several updates.
template <class Fn>
void for_each_chunk(std::size_t size, Fn fn) {
    // 2^30 fits in an int. An input of 2.5 GiB makes calls of 1, 1 and 0.5 GiB; an empty one makes
    // no call.
    constexpr std::size_t CHUNK = std::size_t{1} << 30;
    for (std::size_t off = 0; off < size; off += CHUNK) {
        fn(off, static_cast<int>(std::min(CHUNK, size - off)));
    }
}

}  // namespace

namespace detail {

std::optional<std::array<std::uint8_t, 32>> x25519(std::span<const std::uint8_t, 32> scalar,
                                                   std::span<const std::uint8_t, 32> u) {
    const std::shared_ptr<const OwnKey> own = own_key(scalar);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
    if (!peer) fatal("out of memory for an X25519 key");
    PkeyCtx ctx(EVP_PKEY_CTX_new(own->key.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        fatal("X25519 agreement could not be set up");
    }
    // Derived straight into the answer: a local array returned by value
    // would leave a copy of the secret on the stack.
    std::optional<std::array<std::uint8_t, 32>> shared(std::in_place);
    std::size_t length = shared->size();
    // libcrypto refuses an all-zero result; that is the only way this fails.
    if (EVP_PKEY_derive(ctx.get(), shared->data(), &length) != 1 || length != shared->size()) {
        wipe(*shared);
        shared.reset();
        return shared;
    }
    std::uint8_t any = 0;
    for (const std::uint8_t b : *shared) any |= b;
    if (any == 0) shared.reset();
    return shared;
}

std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    // Runs both HKDF steps in one call; derive_keys runs them apart because it expands one extract
    // twice.
    hkdf_run(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info, out);
    return out;
}

// EVP needs this order: key and nonce, associated data, plaintext, Final, and only then the tag. A
// null output pointer marks bytes that are authenticated but not encrypted.
void aead_seal(std::span<const std::uint8_t, 32> key, const AeadNonce& nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
               std::uint8_t* out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), chacha20_poly1305(), key.data(), nonce.data(),
                                    nullptr) != 1) {
        fatal(SEAL_FAILED);
    }
    for_each_chunk(aad.size(), [&](std::size_t off, int len) {
        if (EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data() + off, len) != 1)
            fatal(SEAL_FAILED);
    });
    std::size_t written = 0;
    for_each_chunk(plaintext.size(), [&](std::size_t off, int len) {
        if (EVP_EncryptUpdate(ctx.get(), out + off, &n, plaintext.data() + off, len) != 1) {
            fatal(SEAL_FAILED);
        }
        written += static_cast<std::size_t>(n);
    });
    if (EVP_EncryptFinal_ex(ctx.get(), out + written, &n) != 1) fatal(SEAL_FAILED);
    written += static_cast<std::size_t>(n);
    // The ciphertext is as long as the plaintext, so the tag belongs right behind it. The length
    // is compared first, so the tag is written only at that place.
    if (written != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG_SIZE, out + written) != 1) {
        fatal(SEAL_FAILED);
    }
}

std::optional<std::vector<std::uint8_t>> aead_open(std::span<const std::uint8_t, 32> key,
                                                   const AeadNonce& nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> sealed) {
    // Keeps the subtraction below from wrapping around. Exactly 16 bytes is allowed: an empty
    // message with its tag.
    if (sealed.size() < TAG_SIZE) return std::nullopt;
    const auto ciphertext = sealed.first(sealed.size() - TAG_SIZE);
    const auto tag = sealed.last(TAG_SIZE);
    constexpr char OPEN_FAILED[] = "ChaCha20-Poly1305 decryption could not be set up";
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), chacha20_poly1305(), key.data(), nonce.data(),
                                    nullptr) != 1) {
        fatal(OPEN_FAILED);
    }
    for_each_chunk(aad.size(), [&](std::size_t off, int len) {
        if (EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data() + off, len) != 1)
            fatal(OPEN_FAILED);
    });
    // Until Final accepts the tag these bytes are unauthenticated and must not be used or
    // returned.
    std::vector<std::uint8_t> plaintext(ciphertext.size());
    std::size_t written = 0;
    for_each_chunk(ciphertext.size(), [&](std::size_t off, int len) {
        if (EVP_DecryptUpdate(ctx.get(), plaintext.data() + off, &n, ciphertext.data() + off,
                              len) != 1) {
            fatal(OPEN_FAILED);
        }
        written += static_cast<std::size_t>(n);
    });
    // The received tag has to be in place before Final, which compares it with the computed one.
    // EVP asks for a non-const pointer but only reads here.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TAG_SIZE,
                            const_cast<std::uint8_t*>(tag.data())) != 1) {
        fatal(OPEN_FAILED);
    }
    // Final checks the tag; on a mismatch the decrypted bytes are wiped and
    // never leave this function.
    if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &n) != 1) {
        wipe(plaintext);
        return std::nullopt;
    }
    return plaintext;
}

}  // namespace detail

PublicKey public_key_of(const SecretKey& secret) {
    // Builds a key of its own and leaves the memo of own_key untouched.
    Pkey key = x25519_private(secret);
    PublicKey pub{};
    std::size_t length = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length) != 1 || length != pub.size()) {
        fatal("an X25519 public key is 32 bytes");
    }
    return pub;
}

// Both ends get the same keys only if each passes the nonces by role, phone and desktop, and not
// as own and peer. The result is empty when the agreement yields no usable secret.
std::optional<ChannelKeys> derive_keys(const SecretKey& own_secret, const PublicKey& peer_public,
                                       const HandshakeNonce& phone_nonce,
                                       const HandshakeNonce& desktop_nonce) {
    auto shared = detail::x25519(own_secret, peer_public);
    if (!shared) return std::nullopt;

    // The phone's 16 bytes come first, then the desktop's 16. Swapping them would change both
    // keys.
    std::array<std::uint8_t, 32> salt{};
    std::memcpy(salt.data(), phone_nonce.data(), phone_nonce.size());
    std::memcpy(salt.data() + phone_nonce.size(), desktop_nonce.data(), desktop_nonce.size());

    std::array<std::uint8_t, 32> prk{};
    // One extract serves both expansions below, so the shared secret can be wiped right after it.
    hkdf_run(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, *shared, {}, prk);
    wipe(*shared);

    // Separate labels give each direction its own key. With a shared key, two sides counting alike
    // would use the same key and nonce for different frames.
    constexpr std::string_view INFO_C2S = "vesk/v1 c2s";
    constexpr std::string_view INFO_S2C = "vesk/v1 s2c";
    auto bytes = [](std::string_view s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    // Expanded straight into the answer, for the same reason as above.
    std::optional<ChannelKeys> keys(std::in_place);
    hkdf_run(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, bytes(INFO_C2S), keys->c2s);
    hkdf_run(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, bytes(INFO_S2C), keys->s2c);
    wipe(prk);
    return keys;
}

CipherState::CipherState(const SymmetricKey& key) : key_(key) {}

CipherState::~CipherState() { wipe(key_); }

// The key is copied, so the source's copy is wiped by hand. The counter goes with the key, since
// restarting it would repeat nonces; the moved-from object must not seal or open again.
CipherState::CipherState(CipherState&& other) noexcept
    : key_(other.key_), counter_(other.counter_) {
    wipe(other.key_);
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
    // Without this test, self-assignment would wipe the key it is meant to keep.
    if (this != &other) {
        key_ = other.key_;
        counter_ = other.counter_;
        wipe(other.key_);
    }
    return *this;
}

std::vector<std::uint8_t> CipherState::seal(std::span<const std::uint8_t> plaintext) {
    // After 2^64 frames the nonce would repeat; no connection gets near it.
    if (counter_ == UINT64_MAX) fatal("ChaCha20-Poly1305 message counter exhausted");
    const auto nonce = frame_nonce(counter_);
    // The frame is nonce, ciphertext, tag: a 5-byte plaintext gives 12 + 5 + 16 = 33 bytes.
    std::vector<std::uint8_t> frame(NONCE_SIZE + plaintext.size() + TAG_SIZE);
    std::memcpy(frame.data(), nonce.data(), NONCE_SIZE);
    detail::aead_seal(key_, nonce, associated_data(), plaintext, frame.data() + NONCE_SIZE);
    // Moves on after each sealed frame, so that no nonce is used twice under this key.
    ++counter_;
    return frame;
}

Result<std::vector<std::uint8_t>, OpenError> CipherState::open(
    std::span<const std::uint8_t> frame) {
    using R = Result<std::vector<std::uint8_t>, OpenError>;
    if (frame.size() < FRAME_OVERHEAD) return R::failure(OpenError::TooShort);
    const auto nonce = frame_nonce(counter_);
    // Refuses repeated, skipped or reordered frames before any decryption: with counter_ at 2, a
    // frame numbered 1 or 3 is a WrongNonce. The nonce is not secret, so memcmp will do.
    if (std::memcmp(frame.data(), nonce.data(), NONCE_SIZE) != 0) {
        return R::failure(OpenError::WrongNonce);
    }
    if (counter_ == UINT64_MAX) fatal("ChaCha20-Poly1305 message counter exhausted");
    auto plaintext = detail::aead_open(key_, nonce, associated_data(), frame.subspan(NONCE_SIZE));
    if (!plaintext) return R::failure(OpenError::Forged);
    // Reached only by a frame that verified. After a refusal the counter stays, and the same frame
    // number is still expected.
    ++counter_;
    return std::move(*plaintext);
}

// OPENSSL_cleanse is not optimised away as a plain memset of a dying buffer can be. An empty span
// may hold a null pointer and is skipped.
void wipe(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace vesk::core
