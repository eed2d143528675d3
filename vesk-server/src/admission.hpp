#pragma once

// The admission of unproven connections: those that have not yet had a
// sealed frame open (awaiting their Hello, their Pair, or welcomed "trusted"
// on a key that every Hello sends in clear). They are bounded by what no
// other host can forge, their address:
// - per address: past its share, the oldest of that address makes room;
// - in all: past the total, the address holding the most loses its oldest;
// - bytes queued for them in all: past the bound, the connection that has
//   read least (the most bytes waiting) is dropped; likewise for the bytes
//   of the messages still arriving from them, under a bound of their own.
// A connection leaves when it proves its key or when its socket is closed
// (its Place, below, owned by the connection, gives it back). A peer that has
// sent its close frame still holds its place until then, but is the first of
// its address to make room. Nothing here waits or knows the network: a
// place's drop is handed back to be called outside.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk/server/connections.hpp"

namespace vesk::server {

class Admission {
public:
    // IPv4 addresses as their IPv4-mapped IPv6 form.
    using Address = std::array<std::uint8_t, 16>;
    using Drop = std::function<void()>;
    struct Bounds {
        std::size_t per_address;
        std::size_t total;
        std::size_t queued_bytes;    // for them to read
        std::size_t arriving_bytes;  // from them, of messages not yet whole
    };
    // Which way the bytes go.
    enum Flow { Out = 0, In = 1 };

    explicit Admission(Bounds bounds) : bounds_(bounds) {}

    // A place for `id` (ids grow with age) from `address`; `drop` ends it if
    // it loses its place. Answers the drop of the connection that made room,
    // if one had to (to be called by the caller, outside).
    Drop admit(ConnectionId id, const Address& address, Drop drop);
    // `id` proved its key or ended: its place and its bytes go. True when it
    // still held a place (it had not been dropped).
    bool leave(ConnectionId id);
    // `bytes` more are held for `id` (queued for it, or arrived from it),
    // counted while it holds a place. Answers the drops of the connections
    // that lose their place to keep the total of that flow within its bound.
    std::vector<Drop> queued(ConnectionId id, std::size_t bytes, Flow flow = Out);
    // `bytes` held for `id` have gone (written, or handed over whole).
    void written(ConnectionId id, std::size_t bytes, Flow flow = Out);

    // The peer sent its close frame: its place is the first of its address
    // to make room, so that a phone reconnecting at once never finds its own
    // closing connection in the way.
    void closing(ConnectionId id);

    bool holds(ConnectionId id) const;
    std::size_t size() const;
    std::size_t queued_bytes(Flow flow = Out) const;

private:
    struct Place {
        Address address;
        std::array<std::size_t, 2> held{};  // by Flow
        Drop drop;
        bool closing = false;
    };
    using Places = std::map<ConnectionId, Place>;  // oldest first
    // Removes a place (the lock held); answers its drop.
    Drop remove_locked(Places::iterator it);
    // The place of `address` that makes room: a closing one, else its oldest.
    Places::iterator first_out_of_locked(const Address& address);

    const Bounds bounds_;
    mutable std::mutex mutex_;
    Places places_;
    std::map<Address, std::size_t> per_address_;
    std::array<std::size_t, 2> held_{};  // by Flow
};

// One connection's place among the unproven, owned by the connection and
// given back when it is destroyed, after the socket is closed: no path (a
// close frame, an exception, an eviction) can keep a socket outside the bound.
class AdmissionPlace {
public:
    AdmissionPlace(std::shared_ptr<Admission> admission, ConnectionId id)
        : admission_(std::move(admission)), id_(id) {}
    AdmissionPlace(const AdmissionPlace&) = delete;
    AdmissionPlace& operator=(const AdmissionPlace&) = delete;
    ~AdmissionPlace() {
        if (admission_) admission_->leave(id_);
    }

private:
    std::shared_ptr<Admission> admission_;
    ConnectionId id_;
};

}  // namespace vesk::server
