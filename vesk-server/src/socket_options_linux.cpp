/*
 * Sets the kernel's TCP keep-alive options on a socket and reads the size of its send queue; a
 * failed call is neither reported nor thrown.
 */
#include "socket_options.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace vesk::server::detail {

void enable_keepalive(std::uintptr_t native) {
    const int fd = static_cast<int>(native);
    const int on = 1, idle = KEEPALIVE_IDLE_S, interval = KEEPALIVE_INTERVAL_S,
              probes = KEEPALIVE_PROBES;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::size_t unacknowledged_bytes(std::uintptr_t native) {
    int queued = 0;
    // A negative count must not reach the cast below, where it would turn into a huge size.
    if (::ioctl(static_cast<int>(native), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

}  // namespace vesk::server::detail
