#include "platform/local_network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace vesk::desktop::platform {

std::vector<InterfaceAddress> interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        InterfaceAddress a;
        a.name = i->ifa_name;
        a.address = ntohl(sin->sin_addr.s_addr);
        a.up = (i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_RUNNING) != 0;
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        // tun devices and WireGuard are point-to-point.
        a.tunnel = (i->ifa_flags & IFF_POINTOPOINT) != 0;
        out.push_back(std::move(a));
    }
    freeifaddrs(list);
    return out;
}

}  // namespace vesk::desktop::platform
