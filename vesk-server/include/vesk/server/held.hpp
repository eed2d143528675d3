#pragma once

// What the unproven connections of every server in this process hold, as
// the server itself counts it (no networking library here): the headless
// host reports it, and the memory tests check it against the bound.

#include <cstddef>

namespace vesk::server {

struct UnprovenHeld {
    std::size_t connections;  // holding a place
    std::size_t bytes;        // what the byte bound judges, now
    std::size_t peak_bytes;   // the most it was since the last call
};
// Starts the next peak.
UnprovenHeld unproven_held();

}  // namespace vesk::server
