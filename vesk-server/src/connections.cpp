/*
 * Keeps a mutex-guarded table of live connections and steers them by pushing commands onto their
 * queues, never by touching a socket. A connection is registered first, may then get a pairing
 * generation or a trusted device, and is unregistered at its end. Closing a connection here just
 * queues a Close; its entry stays in the table until unregister. The event sink and the queued
 * hook are called with the lock released.
 */
#include "vesk/server/connections.hpp"

#include <utility>

#include "vesk/core/random.hpp"
#include "vesk/core/session.hpp"

namespace vesk::server {

// Copies of one sender share this object, so its destructor runs when the last copy goes and puts
// SendersGone behind whatever they had already queued.
struct OutboundSender::Alive {
    std::shared_ptr<ConnectionQueue> queue;
    ~Alive() { queue->push(incoming::SendersGone{}); }
};

// queue_ copies the pointer before alive_ moves it away, so queue_ has to be declared ahead of
// alive_.
OutboundSender::OutboundSender(std::shared_ptr<ConnectionQueue> queue)
    : queue_(queue), alive_(new Alive{std::move(queue)}) {}

bool OutboundSender::send(Outbound command) const { return queue_->push(std::move(command)); }

std::size_t Connections::SeededHash::operator()(ConnectionId id) const noexcept {
    // Drawn once per process, on first use. An id must hash alike for as long as the table lives,
    // so the seed can't change later.
    static const std::uint64_t seed = [] {
        auto b = core::random_array<8>();
        std::uint64_t s = 0;
        for (auto x : b) s = (s << 8) | x;
        return s;
    }();
    // splitmix64 finaliser
    std::uint64_t z = id ^ seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(z ^ (z >> 31));
}

Connections::Connections(QueuedHook on_queued) : on_queued_(std::move(on_queued)) {}

OutboundReceiver Connections::register_connection(ConnectionId id) {
    auto queue = std::make_shared<ConnectionQueue>();
    auto control = std::make_shared<ConnectionControl>();
    OutboundReceiver receiver(queue, control);
    std::lock_guard lock(mutex_);
    // Ids must be unique among live entries. For a repeated id try_emplace keeps the old entry,
    // and the new sender dies with the temporary, leaving SendersGone in the returned receiver's
    // queue.
    auto [it, inserted] = entries_.try_emplace(
        id, ConnectionEntry{std::nullopt, OutboundSender(queue), {}, control, std::nullopt});
    (void)inserted;
    // Checked under the lock that close_all holds, so a connection registering during shutdown is
    // closed by one of the two.
    if (closing_) it->second.sender.send(outbound::Close{});
    return receiver;
}

void Connections::set_device(ConnectionId id, const core::TrustedDevice& device,
                             const EventSink& events) {
    std::string fp = device.fingerprint();
    {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(id); it != entries_.end()) {
            it->second.device = device;
            it->second.fingerprint = std::move(fp);
            // Once a device is set, close_stale_pairing no longer applies to this connection.
            it->second.pairing_generation.reset();
        }
    }
    // Outside the block above because connected_devices takes mutex_ itself.
    if (events) events(event::Connected{connected_devices()});
}

void Connections::set_pairing(ConnectionId id, std::optional<std::uint64_t> generation) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end())
        it->second.pairing_generation = generation;
}

// With current 4, an entry at generation 3 is closed, while one at 4 or with no generation is left
// alone.
void Connections::close_stale_pairing(std::uint64_t current) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_)
        if (entry.pairing_generation && *entry.pairing_generation != current)
            entry.sender.send(outbound::Close{core::CLOSE_NOT_TRUSTED, true});
}

// An unknown id changes nothing and raises no event, and neither does a connection that never got
// a device.
void Connections::unregister(ConnectionId id, const EventSink& events) {
    std::optional<ConnectionEntry> removed;
    {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(id); it != entries_.end()) {
            removed.emplace(std::move(it->second));
            entries_.erase(it);
        }
    }
    // The entry (and its sender) is dropped outside the lock.
    if (removed && removed->device && events) events(event::Connected{connected_devices()});
}

// One element per connection, so a device connected twice is listed twice.
std::vector<core::TrustedDevice> Connections::connected_devices() const {
    std::lock_guard lock(mutex_);
    std::vector<core::TrustedDevice> out;
    for (const auto& [id, entry] : entries_)
        if (entry.device) out.push_back(*entry.device);
    return out;
}

void Connections::broadcast(const core::Clip& clip) {
    struct Target {
        ConnectionId id;
        OutboundSender sender;
        std::shared_ptr<ConnectionControl> control;
        bool authenticated;
    };
    // Copied under the lock so that the hook and the sends run without it. A copied sender also
    // holds back SendersGone for a connection unregistered meanwhile, until this list is
    // destroyed.
    std::vector<Target> targets;
    {
        std::lock_guard lock(mutex_);
        targets.reserve(entries_.size());
        for (const auto& [id, entry] : entries_)
            targets.push_back({id, entry.sender, entry.control, entry.device.has_value()});
    }
    if (targets.empty()) return;
    // Serialised once; the queues share the same immutable string.
    auto envelope = std::make_shared<const std::string>(core::to_envelope_json(clip));
    const std::size_t size = envelope->size();
    for (const auto& [id, sender, control, authenticated] : targets) {
        // Counted before it is queued, so that the task's count of what it
        // wrote never runs ahead.
        const bool counted = on_queued_ && authenticated && control && !control->proven;
        if (counted) on_queued_(id, size);
        sender.send(outbound::Send{envelope, counted});
    }
}

void Connections::disconnect(std::string_view fingerprint) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_)
        if (entry.device && entry.fingerprint == fingerprint) entry.sender.send(outbound::Close{});
}

void Connections::close_all() {
    std::lock_guard lock(mutex_);
    // Set before the sweep and under the same lock, so later registrations are closed too.
    closing_ = true;
    for (const auto& [id, entry] : entries_) entry.sender.send(outbound::Close{});
}

std::size_t Connections::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::vector<ConnectionId> Connections::ids() const {
    std::lock_guard lock(mutex_);
    std::vector<ConnectionId> out;
    for (const auto& [id, entry] : entries_) out.push_back(id);
    return out;
}

}  // namespace vesk::server
