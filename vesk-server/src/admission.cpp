#include "admission.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vesk::server {

Admission::Drop Admission::remove_locked(Places::iterator it) {
    Drop drop = std::move(it->second.drop);
    for (int f : {Out, In}) held_[f] -= it->second.held[f];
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
        std::size_t held = 0;
        for (const auto& [a, n] : per_address_) held = std::max(held, n);
        for (auto it = places_.begin(); it != places_.end(); ++it)
            if (per_address_[it->second.address] == held) {
                out = remove_locked(first_out_of_locked(it->second.address));
                break;
            }
    }
    // The count may have been erased with the place that made room.
    ++per_address_[address];
    places_.insert_or_assign(id, Place{address, {}, std::move(drop)});
    return out;
}

bool Admission::leave(ConnectionId id) {
    Drop drop;
    std::lock_guard lock(mutex_);
    auto it = places_.find(id);
    if (it == places_.end()) return false;
    drop = remove_locked(it);
    return true;
}

std::vector<Admission::Drop> Admission::queued(ConnectionId id, std::size_t bytes, Flow flow) {
    std::vector<Drop> out;
    std::lock_guard lock(mutex_);
    auto it = places_.find(id);
    if (it == places_.end()) return out;
    it->second.held[flow] += bytes;
    held_[flow] += bytes;
    const std::size_t bound = flow == Out ? bounds_.queued_bytes : bounds_.arriving_bytes;
    while (held_[flow] > bound) {
        // The one holding the most; between those holding as much (a
        // broadcast just queued for all), the one whose address holds the
        // most places, then the oldest.
        auto most = places_.begin();
        std::size_t most_places = per_address_[most->second.address];
        for (auto p = std::next(places_.begin()); p != places_.end(); ++p) {
            const std::size_t held = p->second.held[flow];
            const std::size_t places = per_address_[p->second.address];
            if (held > most->second.held[flow] ||
                (held == most->second.held[flow] && places > most_places)) {
                most = p;
                most_places = places;
            }
        }
        out.push_back(remove_locked(most));
    }
    return out;
}

void Admission::written(ConnectionId id, std::size_t bytes, Flow flow) {
    std::lock_guard lock(mutex_);
    auto it = places_.find(id);
    if (it == places_.end()) return;
    const std::size_t n = std::min(bytes, it->second.held[flow]);
    it->second.held[flow] -= n;
    held_[flow] -= n;
}

void Admission::closing(ConnectionId id) {
    std::lock_guard lock(mutex_);
    if (auto it = places_.find(id); it != places_.end()) it->second.closing = true;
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
    return held_[flow];
}

}  // namespace vesk::server
