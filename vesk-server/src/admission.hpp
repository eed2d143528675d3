#pragma once

// The admission of unproven connections: those that have not yet had a
// sealed frame open (awaiting their Hello, their Pair, or welcomed "trusted"
// on a key that every Hello sends in clear). They are bounded by what no
// other host can forge, their address:
// - places per address: past its share, its closing or oldest connection
//   makes room;
// - places in all: past the total, the address holding the most gives one;
// - bytes held for them in all, under one bound: the broadcasts queued for
//   them (one envelope shared by all, so the longest backlog is what they
//   hold), plus each one's own sealed copy being written and what the
//   kernel's send queue still holds for it. A sealed copy is made only when
//   it fits (the connection waits for room otherwise), so a burst of
//   broadcasts to listeners that read is never judged all at once. A peer
//   reads when its acknowledged bytes grow between two counts of its queue
//   (a fresh copy is given the benefit of the doubt until then): its copy
//   counts once, in our buffer or the kernel's, and a broadcast that comes
//   while it is written waits for it rather than drop anyone, so what is
//   held passes the bound only by such copies, each granted within it
//   (never twice the bound). To a peer that does not read, the copy and
//   what the kernel took of it both count, and are judged;
// - bytes of the messages still arriving from them, under a bound of their
//   own.
// Who loses bytes: each address gets its share of the bound (the bound over
// the addresses holding places) before any other address loses; the
// address most over its share loses first, and within it the connection
// holding the most. A connection waiting for room takes it only from a
// holder that has made no progress for `stall` (a copy that does not read),
// never from one that is being read.
// A connection leaves when it proves its key or when its socket is closed
// (its Place, below, owned by the connection, gives it back). A peer that has
// sent its close frame still holds its place until then, but is the first of
// its address to make room. Nothing here waits or knows the network: a
// place's drop is handed back to be called outside.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vesk/server/connections.hpp"
#include "vesk/server/held.hpp"

namespace vesk::server {

class Admission {
public:
    // IPv4 addresses as their IPv4-mapped IPv6 form.
    using Address = std::array<std::uint8_t, 16>;
    using Drop = std::function<void()>;
    using Clock = std::chrono::steady_clock;
    struct Bounds {
        std::size_t per_address;
        std::size_t total;
        std::size_t queued_bytes;    // for them to read
        std::size_t arriving_bytes;  // from them, of messages not yet whole
        std::chrono::milliseconds stall{1000};
    };
    // Which way the bytes go.
    enum Flow { Out = 0, In = 1 };
    enum class Room { Granted, Wait, Lost };

    explicit Admission(Bounds bounds) : bounds_(bounds) {}
    ~Admission();

    // A place for `id` (ids grow with age) from `address`; `drop` ends it if
    // it loses its place. Answers the drop of the connection that made room,
    // if one had to (to be called by the caller, outside).
    Drop admit(ConnectionId id, const Address& address, Drop drop);
    // `id` proved its key or its socket closed: its place and its bytes go.
    // True when it still held a place (it had not been dropped).
    bool leave(ConnectionId id);
    // The peer sent its close frame: its place is the first of its address
    // to make room, so that a phone reconnecting at once never finds its own
    // closing connection in the way.
    void closing(ConnectionId id);

    // Out: a broadcast of `bytes` queued for `id` (its backlog). In: `bytes`
    // more of a message arriving from it. Answers the drops of the
    // connections that lose their place to keep that flow within its bound.
    std::vector<Drop> queued(ConnectionId id, std::size_t bytes, Flow flow = Out,
                             Clock::time_point now = Clock::now());
    // Out: `bytes` of its own sealed copies have been written. In: `bytes` of
    // a message were handed over whole.
    void written(ConnectionId id, std::size_t bytes, Flow flow = Out);
    // The task took a broadcast of `bytes` from its queue.
    void took(ConnectionId id, std::size_t bytes);
    // Room for a sealed copy of `bytes`: granted (counted as its own until
    // written), to wait for (ask again later), or lost (it has no place).
    // Drops of stalled holders that made room are appended to `drops`.
    Room reserve(ConnectionId id, std::size_t bytes, std::vector<Drop>& drops,
                 Clock::time_point now = Clock::now());
    // The kernel's send queue of `id` now holds `bytes`. Past the bound,
    // answers the drops of stalled holders.
    // `acked`, where the system tells it, is how many bytes the peer has
    // acknowledged in all: a peer seen taking a good part of its copy (a
    // sixteenth of it, at most 64 KiB, between two counts) reads.
    std::vector<Drop> in_kernel(ConnectionId id, std::size_t bytes,
                                Clock::time_point now = Clock::now(),
                                std::optional<std::uint64_t> acked = {});

    bool holds(ConnectionId id) const;
    std::size_t size() const;
    // Out: what the bound judges (the longest backlog, and every own sealed
    // copy and kernel queue); In: the bytes arriving.
    std::size_t queued_bytes(Flow flow = Out) const;
    // Out, as a broadcast judges it: without the own bytes of copies being
    // written to peers that read (at most what was granted within the bound).
    std::size_t judged_bytes() const;
    // Own bytes of `id` (sealed copies not yet written, and its kernel queue).
    std::size_t own_bytes(ConnectionId id) const;
    // Every place: its address and the bytes it holds (for the model test).
    struct Held {
        Address address;
        std::size_t bytes;
    };
    std::map<ConnectionId, Held> snapshot() const;

private:
    struct Place {
        Address address;
        std::size_t backlog = 0;   // broadcasts queued, not yet taken
        std::size_t sealed = 0;    // own sealed copies not yet written
        std::size_t kernel = 0;    // its kernel send queue, as last counted
        std::size_t arriving = 0;  // of a message from it, not yet whole
        Drop drop;
        bool closing = false;
        Clock::time_point progress{};  // when its own bytes last went down (or were granted)
        // Whether its peer reads, as far as anyone knows: a fresh copy has
        // shown nothing yet and is given the benefit of the doubt until its
        // queue is counted; then, whether its peer was seen reading within
        // the stall time (`read_at`).
        bool reads = true;
        Clock::time_point read_at{};
        std::optional<std::uint64_t> acked;  // as last counted
        std::size_t granted = 0;             // its last copy's size

        std::size_t kernel_base = 0;  // its kernel queue when its room was granted
        // A sealed copy being written to a peer that reads counts once,
        // whether its bytes are still ours or already the kernel's (what the
        // kernel gained since): the queue drains as it fills. To one that
        // does not, the copy stays whole in our memory while the kernel
        // holds what it took of it: both count.
        std::size_t own() const {
            const std::size_t moved = kernel > kernel_base ? kernel - kernel_base : 0;
            return sealed + kernel - (reads ? std::min(sealed, moved) : 0);
        }
        std::size_t held() const { return backlog + own(); }
    };
    using Places = std::map<ConnectionId, Place>;  // oldest first
    // Removes a place (the lock held); answers its drop.
    Drop remove_locked(Places::iterator it);
    // The place of `address` that makes room: a closing one, else its oldest.
    Places::iterator first_out_of_locked(const Address& address);
    std::size_t out_total_locked() const;
    // Sets a place's backlog, keeping the count of places by backlog.
    void set_backlog_locked(Place& place, std::size_t backlog);
    void forget_backlog_locked(std::size_t backlog);
    // The place that loses bytes: on the address most over its share, the
    // one holding the most (the newest between equals). Stalled: only places
    // holding own bytes without progress for the stall time, never `except`;
    // NotReading: only places holding own bytes whose peers do not read. End
    // when no address is over its share.
    // `except` asks for `extra` bytes, counted to its address.
    enum class Eligible { Any, NotReading, Stalled };
    Places::iterator victim_locked(Eligible eligible, ConnectionId except, Clock::time_point now,
                                   std::size_t extra = 0);
    // What a broadcast is judged by: the longest backlog, and the own bytes
    // of holders whose peers do not read.
    std::size_t judged_locked() const;
    void judge_locked(std::vector<Drop>& out, Clock::time_point now);
    void publish_locked(bool bytes_changed);

    const Bounds bounds_;
    mutable std::mutex mutex_;
    Places places_;
    std::map<Address, std::size_t> per_address_;
    // How many places have each backlog: the longest is read without a walk
    // over the places, which every broadcast to n of them would make n times.
    std::map<std::size_t, std::size_t> backlogs_;
    std::size_t own_ = 0;       // every place's sealed + kernel
    std::size_t arriving_ = 0;  // every place's arriving
    // What this admission last added to the process's figures.
    std::size_t published_places_ = 0;
    std::size_t published_bytes_ = 0;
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
