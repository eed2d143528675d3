#pragma once

// The desktop side of the phone protocol: the shared pairing and trust state,
// the pairing link, and the per-connection state machine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/core/crypto.hpp"
#include "vesk/core/messages.hpp"
#include "vesk/core/trusted.hpp"

namespace vesk::core {

// Shared by the shell and every connection. Two locks, never held together:
// "pairing lock" for the pending token, "store lock" for the device store.
class Session {
public:
    explicit Session(std::unique_ptr<DeviceStore> store);

    // Replaces any pending token by 32 fresh random bytes; returns a copy.
    std::vector<std::uint8_t> begin_pairing();
    // Drops the pending token.
    void end_pairing();
    // True when a token is pending (not taken).
    bool pairing_pending() const;
    // Takes the pending token out (the slot is empty afterwards) and compares
    // it with `candidate` in constant time, length first.
    bool take_and_check_token(std::span<const std::uint8_t> candidate);
    // True when the last token was taken by an attempt that did not carry it,
    // and no token has been given or dropped since. A right attempt leaves it
    // false: between the take and the Paired report (the store's save lies
    // in between) the slot is empty, yet the code shown was used well.
    bool pairing_refused() const;
    // Counts the tokens that stopped being valid (dropped, replaced or taken):
    // a connection admitted to pair under one count can no longer succeed
    // once it has moved on.
    std::uint64_t pairing_generation() const;
    // Called, outside every lock and on the thread that changed the token,
    // each time pairing_generation() moves. Held weakly: the watcher ends
    // when its owner drops it.
    using PairingWatch = std::function<void()>;
    void watch_pairing(std::weak_ptr<const PairingWatch> watch);

    // Store operations, each under "store lock".
    std::vector<TrustedDevice> list_devices() const;
    std::optional<TrustedDevice> find_device(const PublicKey& key) const;
    void add_device(TrustedDevice device);
    void forget_device(std::string_view fingerprint);

private:
    // Moves the generation and lists the live watches; pairing lock held.
    std::vector<std::shared_ptr<const PairingWatch>> token_gone_locked();
    mutable std::mutex pairing_lock_;
    std::optional<std::vector<std::uint8_t>> token_;
    bool refused_ = false;
    std::uint64_t generation_ = 0;
    std::vector<std::weak_ptr<const PairingWatch>> watches_;
    mutable std::mutex store_lock_;
    std::unique_ptr<DeviceStore> store_;
};

// What the pairing window shows.
struct PairingOffer {
    std::vector<std::uint8_t> token;
    std::string name;
    std::vector<std::string> hosts;
    PublicKey public_key{};
    std::uint16_t port = 0;
};

// "vesk://pair?v=1&pk=KEY&t=TOKEN&n=NAME&h=ADDR1,ADDR2&p=PORT"
std::string pairing_uri(const PairingOffer& offer);

// WebSocket close codes.
inline constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = 4400;
inline constexpr std::uint16_t CLOSE_NOT_TRUSTED = 4403;
inline constexpr std::uint16_t CLOSE_VERSION = 4426;

// The longest phone name a Hello may carry, in UTF-8 bytes; a longer one is
// refused like any other malformed Hello.
inline constexpr std::size_t MAX_PHONE_NAME_BYTES = 1024;

namespace action {
struct SendText {
    std::string text;
    friend bool operator==(const SendText&, const SendText&) = default;
};
struct SendBinary {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const SendBinary&, const SendBinary&) = default;
};
struct Close {
    std::uint16_t code = 0;
    friend bool operator==(const Close&, const Close&) = default;
};
struct Paired {
    TrustedDevice device;
    friend bool operator==(const Paired&, const Paired&) = default;
};
struct Authenticated {
    TrustedDevice device;
    friend bool operator==(const Authenticated&, const Authenticated&) = default;
};
struct ClipReceived {
    Clip clip;
    friend bool operator==(const ClipReceived&, const ClipReceived&) = default;
};
}  // namespace action

using PeerAction = std::variant<action::SendText, action::SendBinary, action::Close, action::Paired,
                                action::Authenticated, action::ClipReceived>;
using PeerActions = std::vector<PeerAction>;

// Returns the desktop's 16-byte nonce for a connection.
using NonceSource = std::function<HandshakeNonce()>;
// The operating-system source, for production use.
HandshakeNonce os_nonce();

// Whole seconds since the Unix epoch; 0 for a time before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point when);

// The protocol state machine of one connection. No I/O: the server feeds it
// messages and carries out the returned actions in order.
class PeerChannel {
public:
    enum class State { AwaitingHello, Pairing, Established, Closed };

    PeerChannel(std::string desktop_name, std::shared_ptr<const Identity> identity,
                std::shared_ptr<Session> session, NonceSource nonces = os_nonce);
    ~PeerChannel();
    PeerChannel(PeerChannel&&) noexcept;
    PeerChannel& operator=(PeerChannel&&) noexcept;

    // One WebSocket text message; the only one a phone sends is its Hello,
    // first. Answers the Welcome (SendText), then Authenticated for a known
    // phone; the state becomes Established (known) or Pairing. Any refusal,
    // and any text in a later state, answers a single Close with its code
    // (4400, 4403 or 4426) and leaves the channel Closed. The caller carries
    // the actions out in order. Bad input never throws.
    PeerActions on_text(std::string_view text);
    // One WebSocket binary message: a frame sealed with the next counter.
    // Pairing: a Pair with the pending token answers Paired, then the sealed
    // Paired message (SendBinary), and the state becomes Established.
    // Established: a Clip answers ClipReceived, a Ping a sealed Pong, a Pong
    // nothing. A frame that does not open, any other message, or a binary
    // message in another state answers a single Close and leaves the channel
    // Closed. Same order and input rules as on_text.
    PeerActions on_binary(std::span<const std::uint8_t> bytes);
    // Established: one SendBinary with the sealed envelope; otherwise nothing.
    PeerActions send(const Message& message);
    // Like send, for an envelope already written by to_envelope_json: a
    // broadcast writes it once and every connection seals it with its own key.
    // The bytes are only read, so many channels may share them across threads.
    PeerActions send_envelope(std::string_view envelope_json);

    State state() const;
    // The authenticated phone (after Paired or Authenticated), if any.
    std::optional<TrustedDevice> device() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::core
