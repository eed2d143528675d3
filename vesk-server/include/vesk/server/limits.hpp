#pragma once

// Every limit, deadline and close code of the server, each with its reason.
// `vesk-serve` prints them (LIMITS below) in its `listening` event, and the
// test suites read them from there rather than keeping copies.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "vesk/core/session.hpp"
#include "vesk/core/sync_rule.hpp"

namespace vesk::server::limits {

using std::chrono::milliseconds;

// --- sizes --------------------------------------------------------------------

// Largest message before the Hello is accepted: a Hello is two short Base64url
// values and a name of at most 1,024 bytes (under 6.3 KiB escaped); the rest
// is room for keys a later phone may add.
inline constexpr std::size_t HELLO_MESSAGE_MAX = 32 * 1024;
// Largest message from an authenticated phone: the sealed frame of a clip of
// MAX_SYNC_BYTES with every byte a six-byte JSON escape, plus room for the
// envelope and the frame (derivation in docs/protocol.md).
inline constexpr std::size_t PHONE_MESSAGE_MAX = 6 * core::MAX_SYNC_BYTES + 4096;
// Upgrade request headers: a phone's are a few hundred bytes; past this, 431.
inline constexpr std::size_t REQUEST_HEADER_MAX = 8 * 1024;
// The reader grows its buffer by this much as bytes arrive, never to what a
// frame header announces.
inline constexpr std::size_t READ_STEP = 64 * 1024;
// What is read away after a refused upgrade's answer, so that the client
// gets the answer rather than a reset.
inline constexpr std::size_t REFUSED_DRAIN_MAX = 256 * 1024;

// --- deadlines ----------------------------------------------------------------

// Time to send the Hello after the connection is accepted (4400 past it), and
// again to send the Pair after a "pairing" Welcome (4403 past it): a phone
// does either in milliseconds.
inline constexpr milliseconds HELLO_TIMEOUT{10000};
// How long our close frame waits for the phone's reply before the socket is
// closed, whatever the phone keeps sending meanwhile.
inline constexpr milliseconds CLOSE_BOUND{2000};
// How long the service lets connections deliver their 4403 at shutdown: the
// close bound, and time for the drop that follows it to land.
inline constexpr milliseconds SHUTDOWN_WAIT = CLOSE_BOUND + milliseconds(1000);
// Pause before accepting again after the system refused an accept (out of
// descriptors or memory): the waiting phone stays in the backlog.
inline constexpr milliseconds ACCEPT_RETRY{100};
// TCP keep-alive: probes after this long without traffic, then every
// interval, given up after the count: a phone that left is noticed in 35 s.
inline constexpr int KEEPALIVE_IDLE_S = 20;
inline constexpr int KEEPALIVE_INTERVAL_S = 5;
inline constexpr int KEEPALIVE_PROBES = 3;

// --- admission of unproven connections ------------------------------------------
// A connection is proven once a sealed frame from it has opened; until then
// it has shown nothing another host could not copy. Unproven connections are
// bounded by the address they come from, which no other host can use.

// Unproven connections per address: a phone needs a few (a listener, a
// sender, the leftover of a roam), a burst of handshakes (the bench's 64 at
// once) more; a closing one of the address, else its oldest, makes room for
// its newcomer.
inline constexpr std::size_t UNPROVEN_PER_ADDRESS = 64;
// Unproven connections in all; past it the address holding the most loses
// its oldest.
inline constexpr std::size_t UNPROVEN_TOTAL = 256;
// What is held for unproven connections in all: the broadcasts queued for
// them (one envelope each, shared, so the longest backlog counts), their own
// sealed copies being written and their kernel send queues. Three 1 MiB clips
// of control characters (6 MiB each escaped) fit a listening phone with
// room. A sealed copy is made only when it fits; past the bound the address
// most over its share loses its connection holding the most, but never for a
// copy being written to a peer that reads (each granted within the bound, so
// what is held stays under twice it).
inline constexpr std::size_t UNPROVEN_QUEUED_BYTES_MAX = 24 * 1024 * 1024;
// A connection holding room among those bytes that has made no progress
// (nothing written, its kernel queue not shorter) for this long gives it up
// to one that waits, if its address is over its share: it has stopped
// reading. One that is read from is waited for.
inline constexpr milliseconds UNPROVEN_STALL{1000};
// How often a connection waiting for that room asks again, and how often the
// kernel's send queue of one holding room is counted until it has drained.
inline constexpr milliseconds UNPROVEN_ROOM_POLL{50};
// Messages still arriving from unproven connections in all, past their first
// 64 KiB step: one of the largest size a phone may send fits; past it the
// connection holding the most is dropped.
inline constexpr std::size_t UNPROVEN_ARRIVING_BYTES_MAX = 8 * 1024 * 1024;
static_assert(UNPROVEN_ARRIVING_BYTES_MAX >= PHONE_MESSAGE_MAX);

// --- threads --------------------------------------------------------------------

// Asio worker threads of the service, at most (fewer on a machine with fewer
// cores): a handful of phones needs no more, and a count that followed the
// cores (64 on a workstation) would make every per-thread cost grow with them.
// Measured on 15 cores (bench/server_bench.py, BENCH_WORKERS): handshakes
// flat from 1 to 8 workers, but less than half at 15 (the threads contend for
// the one io_context); a 64 KiB clip to 1,000 phones 80 ms on one, 56 on two,
// 45 on three or four and no better with more, while the CPU it costs grows
// past six.
inline constexpr unsigned WORKER_THREADS_MAX = 4;

// --- close codes ----------------------------------------------------------------

// Malformed, undecryptable or out of order; also a Hello not sent in time.
inline constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = core::CLOSE_PROTOCOL_ERROR;
// Not trusted; also a forgotten phone, the server's shutdown, and a pairing
// phone whose token is gone or whose Pair did not come in time.
inline constexpr std::uint16_t CLOSE_NOT_TRUSTED = core::CLOSE_NOT_TRUSTED;
// Another protocol version.
inline constexpr std::uint16_t CLOSE_VERSION = core::CLOSE_VERSION;
// A message past the size bound in force (the WebSocket layer's own code).
inline constexpr std::uint16_t CLOSE_TOO_BIG = 1009;

// Every value above by name, for `vesk-serve`'s listening event. Durations
// are in milliseconds; the keep-alive in seconds, as its names say.
struct Named {
    const char* name;
    std::uint64_t value;
};
inline constexpr Named LIST[] = {
    {"hello_message_max", HELLO_MESSAGE_MAX},
    {"phone_message_max", PHONE_MESSAGE_MAX},
    {"request_header_max", REQUEST_HEADER_MAX},
    {"read_step", READ_STEP},
    {"refused_drain_max", REFUSED_DRAIN_MAX},
    {"hello_timeout_ms", static_cast<std::uint64_t>(HELLO_TIMEOUT.count())},
    {"close_bound_ms", static_cast<std::uint64_t>(CLOSE_BOUND.count())},
    {"shutdown_wait_ms", static_cast<std::uint64_t>(SHUTDOWN_WAIT.count())},
    {"accept_retry_ms", static_cast<std::uint64_t>(ACCEPT_RETRY.count())},
    {"keepalive_idle_s", KEEPALIVE_IDLE_S},
    {"keepalive_interval_s", KEEPALIVE_INTERVAL_S},
    {"keepalive_probes", KEEPALIVE_PROBES},
    {"unproven_per_address", UNPROVEN_PER_ADDRESS},
    {"unproven_total", UNPROVEN_TOTAL},
    {"unproven_queued_bytes_max", UNPROVEN_QUEUED_BYTES_MAX},
    {"unproven_arriving_bytes_max", UNPROVEN_ARRIVING_BYTES_MAX},
    {"unproven_stall_ms", static_cast<std::uint64_t>(UNPROVEN_STALL.count())},
    {"unproven_room_poll_ms", static_cast<std::uint64_t>(UNPROVEN_ROOM_POLL.count())},
    {"close_protocol_error", CLOSE_PROTOCOL_ERROR},
    {"close_not_trusted", CLOSE_NOT_TRUSTED},
    {"close_version", CLOSE_VERSION},
    {"close_too_big", CLOSE_TOO_BIG},
    {"worker_threads_max", WORKER_THREADS_MAX},
};

}  // namespace vesk::server::limits
