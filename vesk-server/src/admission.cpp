#include "admission.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vesk::server {

namespace {
constexpr ConnectionId NOBODY = ~ConnectionId{0};
// The process's figures, summed over every Admission.
std::atomic<std::size_t> g_places{0};
std::atomic<std::size_t> g_bytes{0};
std::atomic<std::size_t> g_peak{0};
}  // namespace

UnprovenHeld unproven_held() {
    const std::size_t bytes = g_bytes.load();
    return {g_places.load(), bytes, std::max(bytes, g_peak.exchange(bytes))};
}

Admission::~Admission() {
    g_places -= published_places_;
    g_bytes -= published_bytes_;
}

void Admission::publish_locked(bool bytes_changed) {
    g_places += places_.size() - published_places_;
    published_places_ = places_.size();
    // A handshake changes no bytes: it pays no walk over the places.
    if (!bytes_changed) return;
    const std::size_t bytes = out_total_locked();
    g_bytes += bytes - published_bytes_;
    published_bytes_ = bytes;
    const std::size_t now = g_bytes.load();
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

std::size_t Admission::out_total_locked() const {
    return (backlogs_.empty() ? 0 : backlogs_.rbegin()->first) + own_;
}

void Admission::forget_backlog_locked(std::size_t backlog) {
    if (auto count = backlogs_.find(backlog); count != backlogs_.end())
        if (--count->second == 0) backlogs_.erase(count);
}

void Admission::set_backlog_locked(Place& place, std::size_t backlog) {
    forget_backlog_locked(place.backlog);
    place.backlog = backlog;
    ++backlogs_[backlog];
}

Admission::Drop Admission::remove_locked(Places::iterator it) {
    Drop drop = std::move(it->second.drop);
    forget_backlog_locked(it->second.backlog);
    own_ -= it->second.own();
    arriving_ -= it->second.arriving;
    if (auto count = per_address_.find(it->second.address); count != per_address_.end())
        if (--count->second == 0) per_address_.erase(count);
    places_.erase(it);
    return drop;
}

Admission::Places::iterator Admission::first_out_of_locked(const Address& address) {
    auto oldest = places_.end();
    for (auto it = places_.begin(); it != places_.end(); ++it) {
        if (it->second.address != address) continue;
        if (it->second.closing) return it;
        if (oldest == places_.end()) oldest = it;
    }
    return oldest;
}

Admission::Places::iterator Admission::victim_locked(Eligible which, ConnectionId except,
                                                     Clock::time_point now, std::size_t extra) {
    if (places_.empty()) return places_.end();
    const std::size_t share = bounds_.queued_bytes / per_address_.size();
    std::map<Address, std::size_t> held;
    for (const auto& [id, place] : places_)
        held[place.address] += place.held() + (id == except ? extra : 0);
    auto eligible = [&](ConnectionId id, const Place& place) {
        switch (which) {
            case Eligible::Any: return true;
            case Eligible::NotReading: return !place.reads && place.own() > 0;
            case Eligible::Stalled:
                return id != except && place.own() > 0 && now - place.progress >= bounds_.stall;
        }
        return false;
    };
    // The address most over its share that has a place to give.
    const Address* worst = nullptr;
    std::size_t worst_over = 0;
    for (const auto& [address, bytes] : held) {
        if (bytes <= share || bytes - share <= worst_over) continue;
        bool any = false;
        for (const auto& [id, place] : places_)
            if (place.address == address && eligible(id, place)) {
                any = true;
                break;
            }
        if (!any) continue;
        worst = &address;
        worst_over = bytes - share;
    }
    if (worst == nullptr) return places_.end();
    auto victim = places_.end();
    for (auto it = places_.begin(); it != places_.end(); ++it) {
        if (it->second.address != *worst || !eligible(it->first, it->second)) continue;
        if (victim == places_.end() || it->second.held() >= victim->second.held()) victim = it;
    }
    return victim;
}

std::size_t Admission::judged_locked() const {
    std::size_t reading = 0;
    for (const auto& [id, place] : places_)
        if (place.reads) reading += place.own();
    return out_total_locked() - reading;
}

void Admission::judge_locked(std::vector<Drop>& out, Clock::time_point now) {
    if (out_total_locked() <= bounds_.queued_bytes) return;
    // Copies that stopped reading give their room first.
    while (out_total_locked() > bounds_.queued_bytes) {
        auto victim = victim_locked(Eligible::Stalled, NOBODY, now);
        if (victim == places_.end()) break;
        out.push_back(remove_locked(victim));
    }
    // A copy being written to a peer that reads was granted its room within
    // the bound and gives it back as it is written: nobody is dropped for it
    // (a listener would lose its clips), it is waited for. A copy not yet
    // counted has shown nothing either way: it is judged at its first count.
    // What is left over is the broadcasts themselves, and copies not read:
    // those lose first.
    while (judged_locked() > bounds_.queued_bytes) {
        auto victim = victim_locked(Eligible::NotReading, 0, now);
        if (victim == places_.end()) victim = victim_locked(Eligible::Any, 0, now);
        if (victim == places_.end()) break;
        out.push_back(remove_locked(victim));
    }
}

Admission::Drop Admission::admit(ConnectionId id, const Address& address, Drop drop) {
    std::lock_guard lock(mutex_);
    Drop out;
    auto& count = per_address_[address];
    if (count >= bounds_.per_address) {
        if (auto first = first_out_of_locked(address); first != places_.end())
            out = remove_locked(first);
    } else if (places_.size() >= bounds_.total) {
        // The address holding the most gives its first out; between
        // addresses holding as many, the one whose oldest is oldest.
        std::size_t most = 0;
        for (const auto& [a, n] : per_address_) most = std::max(most, n);
        for (auto it = places_.begin(); it != places_.end(); ++it)
            if (per_address_[it->second.address] == most) {
                out = remove_locked(first_out_of_locked(it->second.address));
                break;
            }
    }
    // The count may have been erased with the place that made room.
    ++per_address_[address];
    Place place;
    place.address = address;
    place.drop = std::move(drop);
    auto [at, fresh] = places_.try_emplace(id);
    if (!fresh) forget_backlog_locked(at->second.backlog);
    at->second = std::move(place);
    ++backlogs_[0];
    publish_locked(out != nullptr);
    return out;
}

bool Admission::leave(ConnectionId id) {
    Drop drop;
    std::lock_guard lock(mutex_);
    auto it = places_.find(id);
    if (it == places_.end()) return false;
    const bool held = it->second.held() > 0;
    drop = remove_locked(it);
    publish_locked(held);
    return true;
}

void Admission::closing(ConnectionId id) {
    std::lock_guard lock(mutex_);
    if (auto it = places_.find(id); it != places_.end()) it->second.closing = true;
}

std::vector<Admission::Drop> Admission::queued(ConnectionId id, std::size_t bytes, Flow flow,
                                               Clock::time_point now) {
    std::vector<Drop> out;
    std::lock_guard lock(mutex_);
    auto it = places_.find(id);
    if (it == places_.end()) return out;
    if (flow == In) {
        it->second.arriving += bytes;
        arriving_ += bytes;
        while (arriving_ > bounds_.arriving_bytes) {
            auto most = places_.begin();
            for (auto p = std::next(places_.begin()); p != places_.end(); ++p)
                if (p->second.arriving > most->second.arriving) most = p;
            out.push_back(remove_locked(most));
        }
    } else {
        set_backlog_locked(it->second, it->second.backlog + bytes);
        judge_locked(out, now);
    }
    publish_locked(true);
    return out;
}

void Admission::written(ConnectionId id, std::size_t bytes, Flow flow) {
    std::lock_guard lock(mutex_);
    auto it = places_.find(id);
    if (it == places_.end()) return;
    if (flow == In) {
        const std::size_t n = std::min(bytes, it->second.arriving);
        it->second.arriving -= n;
        arriving_ -= n;
        return;
    }
    auto& place = it->second;
    const std::size_t before = place.own();
    const std::size_t n = std::min(bytes, place.sealed);
    // What the kernel took of the copy written is its own now, no longer
    // an overlap with the sealed copies left.
    const std::size_t moved =
        place.kernel > place.kernel_base ? place.kernel - place.kernel_base : 0;
    place.kernel_base += std::min(n, moved);
    place.sealed -= n;
    own_ = own_ - before + place.own();
    it->second.progress = Clock::now();
    publish_locked(true);
}

void Admission::took(ConnectionId id, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    auto it = places_.find(id);
    if (it == places_.end()) return;
    set_backlog_locked(it->second, it->second.backlog - std::min(bytes, it->second.backlog));
    publish_locked(true);
}

Admission::Room Admission::reserve(ConnectionId id, std::size_t bytes, std::vector<Drop>& drops,
                                   Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (;;) {
        auto it = places_.find(id);
        if (it == places_.end()) return Room::Lost;
        if (out_total_locked() + bytes <= bounds_.queued_bytes) {
            const std::size_t before = it->second.own();
            // The overlap is counted from the kernel's queue when the first
            // copy in flight was granted.
            if (it->second.sealed == 0) it->second.kernel_base = it->second.kernel;
            it->second.sealed += bytes;
            it->second.reads = true;
            it->second.granted = bytes;
            own_ = own_ - before + it->second.own();
            it->second.progress = now;
            publish_locked(true);
            return Room::Granted;
        }
        // Room is taken from a holder that has stopped reading, on an
        // address over its share; one being read is waited for.
        auto victim = victim_locked(Eligible::Stalled, id, now, bytes);
        if (victim == places_.end()) return Room::Wait;
        drops.push_back(remove_locked(victim));
        publish_locked(true);
    }
}

std::vector<Admission::Drop> Admission::in_kernel(ConnectionId id, std::size_t bytes,
                                                  Clock::time_point now,
                                                  std::optional<std::uint64_t> acked) {
    std::vector<Drop> out;
    std::lock_guard lock(mutex_);
    auto it = places_.find(id);
    if (it == places_.end()) return out;
    auto& place = it->second;
    const std::size_t before = place.own();
    if (bytes < place.kernel) place.progress = now;
    if (acked && !place.acked) {
        // The first count gives what later ones are measured from; the copy
        // has shown nothing yet.
        place.acked = acked;
    } else if (acked) {
        const std::uint64_t gained = *acked > *place.acked ? *acked - *place.acked : 0;
        if (gained > 0) place.progress = now;
        if (gained >= std::min<std::uint64_t>(64 << 10, place.granted / 16 + 1))
            place.read_at = now;
        place.acked = acked;
        place.reads = now - place.read_at < bounds_.stall;
    } else {
        // Where the system does not tell, any progress counts as reading.
        place.reads = now - place.progress < bounds_.stall;
    }
    place.kernel = bytes;
    place.kernel_base = std::min(place.kernel_base, bytes);
    own_ = own_ - before + place.own();
    // A copy judged at its first count, and holders that stopped reading.
    judge_locked(out, now);
    publish_locked(true);
    return out;
}

bool Admission::holds(ConnectionId id) const {
    std::lock_guard lock(mutex_);
    return places_.count(id) != 0;
}

std::size_t Admission::size() const {
    std::lock_guard lock(mutex_);
    return places_.size();
}

std::size_t Admission::queued_bytes(Flow flow) const {
    std::lock_guard lock(mutex_);
    return flow == In ? arriving_ : out_total_locked();
}

std::size_t Admission::judged_bytes() const {
    std::lock_guard lock(mutex_);
    return judged_locked();
}

std::size_t Admission::own_bytes(ConnectionId id) const {
    std::lock_guard lock(mutex_);
    auto it = places_.find(id);
    return it == places_.end() ? 0 : it->second.own();
}

std::map<ConnectionId, Admission::Held> Admission::snapshot() const {
    std::lock_guard lock(mutex_);
    std::map<ConnectionId, Held> out;
    for (const auto& [id, place] : places_) out[id] = {place.address, place.held()};
    return out;
}

}  // namespace vesk::server
