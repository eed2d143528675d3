#pragma once

// Socket options and queries the server needs beyond Asio's. The system's
// TCP keep-alive on an accepted socket, so that a phone that
// left the network without a word (no FIN, no RST) is noticed by the kernel
// and its connection ends. It is the operating system's probe, not a message:
// the phone's program never sees it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vesk/server/limits.hpp"

namespace vesk::server::detail {

// Probing starts after limits::KEEPALIVE_IDLE_S seconds without traffic and
// gives up after the probes go unanswered: about 35 s in all on Linux, 30 s
// on Windows (its probe count is fixed at 10).
using limits::KEEPALIVE_IDLE_S;
using limits::KEEPALIVE_INTERVAL_S;
using limits::KEEPALIVE_PROBES;

// `native` is the socket's native handle (an fd, or a SOCKET). Best effort:
// a socket that refuses the options simply keeps the system's defaults.
void enable_keepalive(std::uintptr_t native);

// Bytes written to the socket that the peer has not acknowledged yet (the
// kernel's send queue); 0 where the system does not tell.
std::size_t unacknowledged_bytes(std::uintptr_t native);
// Bytes the peer has acknowledged since the connection began; none where the
// system does not tell.
std::optional<std::uint64_t> acknowledged_bytes(std::uintptr_t native);

}  // namespace vesk::server::detail
