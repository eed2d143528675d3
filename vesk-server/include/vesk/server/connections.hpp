#pragma once

// The registry of live phone connections, shared by the Server and its
// connection tasks under "connections lock". No networking library here.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vesk/core/messages.hpp"
#include "vesk/core/trusted.hpp"
#include "vesk/server/events.hpp"
#include "vesk/server/queue.hpp"

namespace vesk::server {

// Unique within one Server; counted from 0 per accepted socket.
using ConnectionId = std::uint64_t;

// Sending end of a ServerEvent channel. Must be callable from any thread and
// must never wait; copies share the channel. A gone receiver drops events.
using EventSink = std::function<void(ServerEvent)>;

// The envelope JSON of one message, written once per broadcast and shared
// read-only by every connection it goes to.
using SharedEnvelope = std::shared_ptr<const std::string>;

namespace outbound {
// Hand an envelope to the connection's PeerChannel, which seals it with the
// connection's own key if the phone is authenticated and drops it otherwise.
struct Send {
    SharedEnvelope envelope;
    // Its bytes went to the QueuedHook: the task tells when they are written.
    bool counted = false;
};
// Close the WebSocket with `code` (4403 unless said otherwise) and end the
// connection. `only_while_pairing`: the pairing token this connection was
// admitted under is gone; a connection that has paired meanwhile ignores it.
struct Close {
    std::uint16_t code = 4403;
    bool only_while_pairing = false;
};
}  // namespace outbound
using Outbound = std::variant<outbound::Send, outbound::Close>;

// Everything a connection task reacts to, in arrival order: its Outbound
// commands and what its WebSocket reader received. Merging them in one queue
// makes arrival order the only priority.
namespace incoming {
struct Text {
    std::string text;
};
struct Binary {
    std::vector<std::uint8_t> bytes;
};
// Close message, read error or end of stream.
struct Ended {};
// Every OutboundSender of the connection is gone.
struct SendersGone {};
}  // namespace incoming
using ConnectionInput = std::variant<Outbound, incoming::Text, incoming::Binary, incoming::Ended,
                                     incoming::SendersGone>;
using ConnectionQueue = Queue<ConnectionInput>;

// What the registry and the connection task share about one connection,
// beyond its device. Usable from any thread.
struct ConnectionControl {
    // A sealed frame from the peer has opened: it holds the key it announced,
    // and what is queued for it is no longer counted among the unproven.
    std::atomic<bool> proven{false};
};

// Sending end of one connection's Outbound queue. Copyable; when the last copy
// goes, the receiver is told (SendersGone). send() never waits.
class OutboundSender {
public:
    explicit OutboundSender(std::shared_ptr<ConnectionQueue> queue);
    // False when the connection task is gone; the command is dropped.
    bool send(Outbound command) const;

private:
    struct Alive;
    std::shared_ptr<ConnectionQueue> queue_;
    std::shared_ptr<Alive> alive_;
};

// Receiving end, owned by the connection task; closes the queue when dropped
// so that later sends fail.
class OutboundReceiver {
public:
    explicit OutboundReceiver(std::shared_ptr<ConnectionQueue> queue,
                              std::shared_ptr<ConnectionControl> control = nullptr)
        : queue_(std::move(queue)), control_(std::move(control)) {}
    OutboundReceiver(OutboundReceiver&&) noexcept = default;
    OutboundReceiver& operator=(OutboundReceiver&&) noexcept = default;
    ~OutboundReceiver() {
        if (queue_) queue_->close();
    }
    const std::shared_ptr<ConnectionQueue>& queue() const { return queue_; }
    const std::shared_ptr<ConnectionControl>& control() const { return control_; }

private:
    std::shared_ptr<ConnectionQueue> queue_;
    std::shared_ptr<ConnectionControl> control_;
};

struct ConnectionEntry {
    std::optional<core::TrustedDevice> device;
    OutboundSender sender;
    std::string fingerprint;  // of device, cached for disconnect
    std::shared_ptr<ConnectionControl> control;
    // Set while the connection is admitted to pair: the session's pairing
    // generation at its Hello.
    std::optional<std::uint64_t> pairing_generation;
};

class Connections {
public:
    // Told of the bytes of every broadcast queued for a connection that has
    // not proven its key (outside the lock, on the broadcasting thread).
    using QueuedHook = std::function<void(ConnectionId, std::size_t)>;
    explicit Connections(QueuedHook on_queued = {});

    // Inserts (id -> no device). After close_all a new entry gets Close at
    // once, so a connection accepted during shutdown cannot outlive it.
    OutboundReceiver register_connection(ConnectionId id);
    // Sets the entry's device if it exists, then sends Connected (always).
    void set_device(ConnectionId id, const core::TrustedDevice& device, const EventSink& events);
    // Marks the entry as pairing under `generation`, or clears the mark.
    void set_pairing(ConnectionId id, std::optional<std::uint64_t> generation);
    // Queues Close (only while pairing) on every entry marked pairing under
    // another generation than `current`.
    void close_stale_pairing(std::uint64_t current);
    // Removes the entry; sends Connected only when it had a device.
    void unregister(ConnectionId id, const EventSink& events);
    // The device of every authenticated entry, one per connection (a phone
    // connected twice is listed twice), in map order.
    std::vector<core::TrustedDevice> connected_devices() const;
    // Queues Send(Clip) on every entry, authenticated or not. The envelope is
    // written once, outside the lock; the lock is held only to list the
    // entries, and the sends happen after it is released. The bytes queued
    // for an authenticated entry that is not proven go to the QueuedHook
    // first (an entry without a device drops what it is sent when it takes
    // it).
    void broadcast(const core::Clip& clip);
    // Queues Close on every entry whose device has exactly this fingerprint.
    void disconnect(std::string_view fingerprint);
    // Queues Close on every entry.
    void close_all();

    std::size_t size() const;
    // The ids of the live entries, in map order.
    std::vector<ConnectionId> ids() const;

private:
    // Seeded per process, so nothing can rely on the iteration order.
    struct SeededHash {
        std::size_t operator()(ConnectionId id) const noexcept;
    };
    mutable std::mutex mutex_;  // "connections lock"
    std::unordered_map<ConnectionId, ConnectionEntry, SeededHash> entries_;
    bool closing_ = false;
    QueuedHook on_queued_;
};

// One connection's entry in the registry, held by its task from before the
// entry is made: whatever ends the task (an exception included), the entry
// goes with it, and its Connected update is sent.
class Registration {
public:
    Registration(std::shared_ptr<Connections> connections, ConnectionId id, EventSink events)
        : connections_(std::move(connections)), id_(id), events_(std::move(events)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    // A task destroyed unfinished (its io_context going away) tells nobody.
    void silence() { events_ = nullptr; }
    ~Registration() {
        try {
            connections_->unregister(id_, events_);
        } catch (...) {
            // A failing event sink loses its Connected; the entry is gone.
        }
    }

private:
    std::shared_ptr<Connections> connections_;
    ConnectionId id_;
    EventSink events_;
};

}  // namespace vesk::server
