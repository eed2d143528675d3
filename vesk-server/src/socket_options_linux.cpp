/*
 * Sets the kernel's keep-alive on a TCP socket and reads two send-side counters, turning a failed
 * query into 0 or an empty optional instead of an error.
 */
#include "socket_options.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace vesk::server::detail {

void enable_keepalive(std::uintptr_t native) {
    const int fd = static_cast<int>(native);
    // These times apply to this socket alone, and each result is dropped, so one refused option
    // does not stop the next.
    const int on = 1, idle = KEEPALIVE_IDLE_S, interval = KEEPALIVE_INTERVAL_S,
              probes = KEEPALIVE_PROBES;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::size_t unacknowledged_bytes(std::uintptr_t native) {
    int queued = 0;
    // The count includes bytes not yet sent as well as those in flight.
    if (::ioctl(static_cast<int>(native), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

std::optional<std::uint64_t> acknowledged_bytes(std::uintptr_t native) {
    tcp_info info{};
    // Goes in as the room available and comes back as the length the kernel filled, which the
    // check below relies on to tell a missing count from a real 0.
    socklen_t size = sizeof info;
    if (::getsockopt(static_cast<int>(native), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return std::nullopt;
    // Kernels before 4.1 give a shorter answer, without the count.
    if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return std::nullopt;
    return info.tcpi_bytes_acked;
}

}  // namespace vesk::server::detail
