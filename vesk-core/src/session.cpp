/*
 * Runs the desktop's side of pairing and of each phone connection. A Session, shared by the
 * channels, guards the one-time pairing token and the device store with two separate locks. Each
 * PeerChannel is a state machine that turns an incoming frame into a list of actions for its
 * caller to carry out. A Hello leads straight to Established for a known phone, or to Pairing,
 * where the right token gets the phone stored first. Incoming frames are handled with the state
 * already set to Closed, so a handler has to put a live state back to keep the channel open. A
 * channel takes no lock of its own, so calls on one must not overlap.
 */
#include "vesk/core/session.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "vesk/core/encoding.hpp"
#include "vesk/core/random.hpp"
#include "vesk/core/threads.hpp"

namespace vesk::core {

namespace {

// Labels for lock_named. No function here holds both locks at once, so there is no lock order to
// keep.
constexpr std::string_view PAIRING_LOCK = "pairing lock";
constexpr std::string_view STORE_LOCK = "store lock";

// Wipes before the reset, since freeing memory does not erase the token's bytes.
void drop_token(std::optional<std::vector<std::uint8_t>>& token) {
    if (token) wipe(*token);
    token.reset();
}

}  // namespace

// A time before 1970 gives 0; cast as it is, -1 would turn into 18446744073709551615.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point when) {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// ---------------------------------------------------------------- Session

Session::Session(std::unique_ptr<DeviceStore> store) : store_(std::move(store)) {}

// Issues a new 32-byte token and returns a copy of it. A token still pending stops working at
// once, and only in that case are the watches called.
std::vector<std::uint8_t> Session::begin_pairing() {
    std::vector<std::uint8_t> fresh(32);
    random_bytes(fresh);
    std::vector<std::shared_ptr<const PairingWatch>> watches;
    {
        auto lock = lock_named(pairing_lock_, PAIRING_LOCK);
        // A token already out is wiped and written over in place, so the
        // optional is never emptied and refilled in one go.
        if (token_) {
            // Replacing a token counts as losing the old one, so this must come before the new
            // bytes are written.
            watches = token_gone_locked();
            wipe(*token_);
            token_->assign(fresh.begin(), fresh.end());
        } else {
            token_.emplace(fresh);
        }
    }
    // Called after the lock is released: a watch that asks pairing_pending(), for one, would
    // otherwise take pairing_lock_ a second time on the same thread.
    for (const auto& watch : watches) (*watch)();
    return fresh;
}

// Without a pending token this does nothing: the generation stays and no watch is called.
void Session::end_pairing() {
    std::vector<std::shared_ptr<const PairingWatch>> watches;
    {
        auto lock = lock_named(pairing_lock_, PAIRING_LOCK);
        if (token_) watches = token_gone_locked();
        drop_token(token_);
    }
    for (const auto& watch : watches) (*watch)();
}

// The caller must hold pairing_lock_ and have a token that is about to go. Expired watches are
// dropped from the list; the live ones stay registered for the next loss and are returned as
// shared pointers, which keeps them alive until the caller has released the lock and called them.
std::vector<std::shared_ptr<const Session::PairingWatch>> Session::token_gone_locked() {
    ++generation_;
    std::vector<std::shared_ptr<const PairingWatch>> live;
    std::erase_if(watches_, [&](const auto& weak) {
        auto watch = weak.lock();
        if (!watch) return true;
        live.push_back(std::move(watch));
        return false;
    });
    return live;
}

// Two equal readings mean that no token was replaced, ended or tried in between. A first token may
// still have been issued, as that does not raise the count.
std::uint64_t Session::pairing_generation() const {
    auto lock = lock_named(pairing_lock_, PAIRING_LOCK);
    return generation_;
}

// Only a weak pointer is kept, so whoever registers must hold the shared one for as long as it
// wants calls. A token lost before the registration is not reported.
void Session::watch_pairing(std::weak_ptr<const PairingWatch> watch) {
    auto lock = lock_named(pairing_lock_, PAIRING_LOCK);
    watches_.push_back(std::move(watch));
}

bool Session::pairing_pending() const {
    auto lock = lock_named(pairing_lock_, PAIRING_LOCK);
    return token_.has_value();
}

// A token is good for one try: it is taken out whatever the candidate is, so a wrong one uses it
// up, and of two channels trying at the same moment only one gets to compare. The watches hear of
// the loss before the result is known.
bool Session::take_and_check_token(std::span<const std::uint8_t> candidate) {
    std::optional<std::vector<std::uint8_t>> token;
    std::vector<std::shared_ptr<const PairingWatch>> watches;
    {
        auto lock = lock_named(pairing_lock_, PAIRING_LOCK);
        if (token_) watches = token_gone_locked();
        // Leaves token_ empty, so the comparison can run on the local copy without the lock.
        token.swap(token_);
    }
    for (const auto& watch : watches) (*watch)();
    if (!token) return false;
    // The length is not secret (always 32); the bytes are compared without
    // stopping at the first difference.
    const bool equal = token->size() == candidate.size() &&
                       CRYPTO_memcmp(token->data(), candidate.data(), candidate.size()) == 0;
    drop_token(token);
    return equal;
}

// This and the three calls below only pass on to the store; store_lock_ keeps channels that share
// the Session from using it at the same time.
std::vector<TrustedDevice> Session::list_devices() const {
    auto lock = lock_named(store_lock_, STORE_LOCK);
    return store_->list();
}

std::optional<TrustedDevice> Session::find_device(const PublicKey& key) const {
    auto lock = lock_named(store_lock_, STORE_LOCK);
    return store_->find(key);
}

void Session::add_device(TrustedDevice device) {
    auto lock = lock_named(store_lock_, STORE_LOCK);
    store_->add(std::move(device));
}

void Session::forget_device(std::string_view fingerprint) {
    auto lock = lock_named(store_lock_, STORE_LOCK);
    store_->forget(fingerprint);
}

// ---------------------------------------------------------------- pairing link

std::string pairing_uri(const PairingOffer& offer) {
    // Only the name is percent-encoded; the hosts go in as given, joined by commas. Hosts "a" and
    // "b" with port 8000 end the link in "&h=a,b&p=8000". The link carries the pairing token, so
    // it is as secret as the token.
    std::string uri = "vesk://pair?v=";
    uri += std::to_string(PROTOCOL_VERSION);
    uri += "&pk=";
    uri += encode_b64(offer.public_key);
    uri += "&t=";
    uri += encode_b64(offer.token);
    uri += "&n=";
    uri += percent_encode(offer.name);
    uri += "&h=";
    for (std::size_t i = 0; i < offer.hosts.size(); ++i) {
        if (i > 0) uri += ',';
        uri += offer.hosts[i];
    }
    uri += "&p=";
    uri += std::to_string(offer.port);
    return uri;
}

HandshakeNonce os_nonce() { return random_array<16>(); }

namespace {

// Every connection of a run shares one identity; remembering its public key
// saves one X25519 operation per handshake. Keyed by the owning pointer, so a
// different identity (tests, a new run) is never given a stale key.
PublicKey public_key_for(const std::shared_ptr<const Identity>& identity) {
    static std::mutex memo_lock;
    static std::weak_ptr<const Identity> memo_owner;
    static PublicKey memo_key{};
    {
        std::lock_guard lock(memo_lock);
        // Neither pointer ordering before the other means that both share one owner. The expired()
        // test also rules out the empty memo of the first call.
        if (!memo_owner.expired() && !memo_owner.owner_before(identity) &&
            !identity.owner_before(memo_owner)) {
            return memo_key;
        }
    }
    // Computed outside the lock. Two threads may both get here; each returns the key of its own
    // identity, and the later one fills the memo.
    const PublicKey key = public_key_of(*identity);
    std::lock_guard lock(memo_lock);
    memo_owner = identity;
    memo_key = key;
    return key;
}

}  // namespace

// ---------------------------------------------------------------- PeerChannel

namespace {

struct AwaitingHello {};
// What the Hello claimed, kept until the token proves it. The ciphers exist already because the
// Pair message itself arrives sealed.
struct PairingState {
    std::string name;
    PublicKey public_key{};
    CipherState sending;
    CipherState receiving;
};
struct EstablishedState {
    TrustedDevice device;
    CipherState sending;
    CipherState receiving;
};
struct ClosedState {};

using ChannelState = std::variant<AwaitingHello, PairingState, EstablishedState, ClosedState>;

// Only builds the action; the handlers have set the state to Closed before they call it.
PeerActions close_with(std::uint16_t code) { return {action::Close{code}}; }

// A braced list would copy the frame out of its initializer_list: a second
// copy of every clip, into freshly faulted memory.
PeerActions one_frame(std::vector<std::uint8_t> frame) {
    PeerActions out;
    out.emplace_back(action::SendBinary{std::move(frame)});
    return out;
}

std::vector<std::uint8_t> seal_message(CipherState& sending, const Message& message) {
    const std::string json = to_envelope_json(message);
    return sending.seal({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
}

// A wrong length is refused, not cut or padded: for N = 32, both 31 and 33 decoded bytes give
// nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
    auto bytes = decode_b64(text);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace

// `state` holds everything that changes during a connection; the other members are set once by the
// PeerChannel constructor.
struct PeerChannel::Impl {
    std::string desktop_name;
    std::shared_ptr<const Identity> identity;
    PublicKey desktop_public{};
    std::shared_ptr<Session> session;
    NonceSource nonces;
    ChannelState state = AwaitingHello{};

    PeerActions on_text(std::string_view text);
    PeerActions on_binary(std::span<const std::uint8_t> bytes);
    PeerActions on_pairing(PairingState& st, std::span<const std::uint8_t> bytes);
    PeerActions on_established(EstablishedState& st, std::span<const std::uint8_t> bytes);
};

// Hello is the only text frame a channel accepts, and only as its first frame. Any later one
// closes the channel, even an established one.
PeerActions PeerChannel::Impl::on_text(std::string_view text) {
    if (!std::holds_alternative<AwaitingHello>(state)) {
        state = ClosedState{};
        return close_with(CLOSE_PROTOCOL_ERROR);
    }
    // Every refusal below leaves the channel closed.
    state = ClosedState{};

    auto hello = parse_hello(text);
    if (!hello || hello->t != "hello") return close_with(CLOSE_PROTOCOL_ERROR);
    // The version is judged before anything else in the Hello is looked at.
    if (hello->v != PROTOCOL_VERSION) return close_with(CLOSE_VERSION);
    auto phone_key = decode_exact<32>(hello->pk);
    auto phone_nonce = decode_exact<16>(hello->n);
    if (!phone_key || !phone_nonce) return close_with(CLOSE_PROTOCOL_ERROR);
    if (hello->name.size() > MAX_PHONE_NAME_BYTES) return close_with(CLOSE_PROTOCOL_ERROR);

    // For an unknown phone this only looks whether a token is out. It is not used up here, so it
    // may be gone by the time the Pair message arrives.
    auto known = session->find_device(*phone_key);
    if (!known && !session->pairing_pending()) return close_with(CLOSE_NOT_TRUSTED);

    // The same nonce goes into the keys and into the welcome text, as the phone needs it to derive
    // matching keys.
    const HandshakeNonce desktop_nonce = nonces();
    auto keys = derive_keys(*identity, *phone_key, *phone_nonce, desktop_nonce);
    // A low-order phone key would give keys that anyone can compute.
    if (!keys) return close_with(CLOSE_PROTOCOL_ERROR);
    // The desktop seals with s2c and opens with c2s; the phone has to use them the other way
    // round. Both ciphers must be built before the keys are wiped.
    CipherState sending(keys->s2c);
    CipherState receiving(keys->c2s);
    wipe(keys->s2c);
    wipe(keys->c2s);

    PeerActions out;
    if (known) {
        out.push_back(
            action::SendText{welcome_json(desktop_public, desktop_nonce, WelcomeStatus::Trusted)});
        // Takes a copy, so it has to come before the device is moved into the state.
        out.push_back(action::Authenticated{*known});
        state = EstablishedState{std::move(*known), std::move(sending), std::move(receiving)};
    } else {
        out.push_back(
            action::SendText{welcome_json(desktop_public, desktop_nonce, WelcomeStatus::Pairing)});
        state = PairingState{std::move(hello->name), *phone_key, std::move(sending),
                             std::move(receiving)};
    }
    return out;
}

// Moves the state out and leaves Closed behind, so a handler that returns early, or throws, leaves
// the channel closed. `st` points into `taken`, which lives until the handler returns. A binary
// frame before the Hello or after a close ends in the last line.
PeerActions PeerChannel::Impl::on_binary(std::span<const std::uint8_t> bytes) {
    ChannelState taken = std::exchange(state, ClosedState{});
    if (auto* st = std::get_if<PairingState>(&taken)) return on_pairing(*st, bytes);
    if (auto* st = std::get_if<EstablishedState>(&taken)) return on_established(*st, bytes);
    return close_with(CLOSE_PROTOCOL_ERROR);
}

PeerActions PeerChannel::Impl::on_pairing(PairingState& st, std::span<const std::uint8_t> bytes) {
    auto plain = st.receiving.open(bytes);
    if (!plain) return close_with(CLOSE_PROTOCOL_ERROR);
    auto message = from_envelope(*plain);
    if (!message) return close_with(CLOSE_PROTOCOL_ERROR);
    auto* pair = std::get_if<Pair>(&*message);
    // A readable message of another kind is answered as "not trusted", while one that cannot be
    // opened or parsed is a protocol error.
    if (pair == nullptr) return close_with(CLOSE_NOT_TRUSTED);
    const bool accepted = session->take_and_check_token(pair->token);
    // Comes before the result is looked at, so the received token is wiped on refusal too.
    wipe(pair->token);
    if (!accepted) return close_with(CLOSE_NOT_TRUSTED);

    TrustedDevice device{st.public_key, std::move(st.name),
                         unix_seconds(std::chrono::system_clock::now())};
    // Stored before the Paired answer is sealed: should the store throw, the phone is never told
    // that it is paired and the channel stays closed.
    session->add_device(device);

    PeerActions out;
    out.push_back(action::Paired{device});
    auto frame = seal_message(st.sending, Paired{desktop_name});
    out.push_back(action::SendBinary{std::move(frame)});
    // Comes last because the device and the sending cipher, both used above, are moved away here.
    state = EstablishedState{std::move(device), std::move(st.sending), std::move(st.receiving)};
    return out;
}

// A clip is handed on without an answer, a Ping gets a Pong, and a Pong only keeps the channel
// open.
PeerActions PeerChannel::Impl::on_established(EstablishedState& st,
                                              std::span<const std::uint8_t> bytes) {
    auto plain = st.receiving.open(bytes);
    if (!plain) return close_with(CLOSE_PROTOCOL_ERROR);
    auto message = from_envelope(*plain);
    if (!message) return close_with(CLOSE_PROTOCOL_ERROR);

    PeerActions out;
    if (auto* clip = std::get_if<Clip>(&*message)) {
        out.push_back(action::ClipReceived{std::move(*clip)});
    } else if (std::holds_alternative<Ping>(*message)) {
        out.push_back(action::SendBinary{seal_message(st.sending, Pong{})});
    } else if (std::holds_alternative<Pong>(*message)) {
        // Nothing to answer.
    } else {
        return close_with(CLOSE_PROTOCOL_ERROR);  // Pair or Paired
    }
    // Puts back the device and both ciphers as this frame left them; without it the next frame
    // would find the channel closed.
    state = std::move(st);
    return out;
}

PeerChannel::PeerChannel(std::string desktop_name, std::shared_ptr<const Identity> identity,
                         std::shared_ptr<Session> session, NonceSource nonces)
    : impl_(std::make_unique<Impl>()) {
    impl_->desktop_name = std::move(desktop_name);
    // Must run before the next line moves `identity` away.
    impl_->desktop_public = public_key_for(identity);
    impl_->identity = std::move(identity);
    impl_->session = std::move(session);
    impl_->nonces = std::move(nonces);
}

// Defaulted here, where Impl is complete, as its unique_ptr requires. A channel that was moved
// from has no Impl, so only destroying it or assigning to it is allowed.
PeerChannel::~PeerChannel() = default;
PeerChannel::PeerChannel(PeerChannel&&) noexcept = default;
PeerChannel& PeerChannel::operator=(PeerChannel&&) noexcept = default;

PeerActions PeerChannel::on_text(std::string_view text) { return impl_->on_text(text); }

PeerActions PeerChannel::on_binary(std::span<const std::uint8_t> bytes) {
    return impl_->on_binary(bytes);
}

// Outside Established, Pairing included, the message is dropped and the empty list is the only
// sign of it.
PeerActions PeerChannel::send(const Message& message) {
    auto* st = std::get_if<EstablishedState>(&impl_->state);
    if (st == nullptr) return {};
    return one_frame(seal_message(st->sending, message));
}

// Takes an envelope that is already JSON, so one text can serve several channels, each sealing it
// with its own cipher. The text is not checked here.
PeerActions PeerChannel::send_envelope(std::string_view envelope_json) {
    auto* st = std::get_if<EstablishedState>(&impl_->state);
    if (st == nullptr) return {};
    return one_frame(st->sending.seal(
        {reinterpret_cast<const std::uint8_t*>(envelope_json.data()), envelope_json.size()}));
}

PeerChannel::State PeerChannel::state() const {
    // The numbers are the positions in ChannelState, so a change of order there must be repeated
    // here.
    switch (impl_->state.index()) {
        case 0: return State::AwaitingHello;
        case 1: return State::Pairing;
        case 2: return State::Established;
        default: return State::Closed;
    }
}

// Absent during Pairing, even though the phone's key and name are known by then, as the token has
// not been checked yet.
std::optional<TrustedDevice> PeerChannel::device() const {
    if (auto* st = std::get_if<EstablishedState>(&impl_->state)) return st->device;
    return std::nullopt;
}

}  // namespace vesk::core
