#include "socket_options.hpp"

#include <winsock2.h>
// winsock2 first
#include <mstcpip.h>

namespace vesk::server::detail {

void enable_keepalive(std::uintptr_t native) {
    const auto s = static_cast<SOCKET>(native);
    // Windows sends 10 probes, a count that SIO_KEEPALIVE_VALS cannot change;
    // a 1 s interval keeps the total at 30 s.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = KEEPALIVE_IDLE_S * 1000;
    values.keepaliveinterval = 1000;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
               nullptr);
}

// Windows has no plain query of the send queue; the registry's bound on what
// waits in our own queue still holds there.
std::size_t unacknowledged_bytes(std::uintptr_t) { return 0; }
std::optional<std::uint64_t> acknowledged_bytes(std::uintptr_t) { return std::nullopt; }

}  // namespace vesk::server::detail
