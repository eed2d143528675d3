/*
 * Turns the getifaddrs list into one entry per IPv4 address, so an interface with two addresses
 * appears twice. Nothing is filtered by state here; the flags are recorded for on_local_network to
 * judge.
 */
#include "platform/local_network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <filesystem>
#include <system_error>

namespace vesk::desktop::platform {

namespace {

// A bridge with no port (docker0 or virbr0 before any guest) reports itself
// running, yet nothing is behind it.
bool empty_bridge(const char* name) {
    std::error_code error;
    const std::filesystem::path ports = std::filesystem::path("/sys/class/net") / name / "brif";
    // Only a bridge has a brif folder, so other interfaces stop here.
    if (!std::filesystem::is_directory(ports, error)) return false;
    // A failed open also gives the end iterator, so an unreadable folder counts as empty.
    return std::filesystem::directory_iterator(ports, error) ==
           std::filesystem::directory_iterator();
}

}  // namespace

std::vector<InterfaceAddress> interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        InterfaceAddress a;
        a.name = i->ifa_name;
        a.address = ntohl(sin->sin_addr.s_addr);
        a.up = (i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_RUNNING) != 0 &&
               !empty_bridge(i->ifa_name);
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        // tun devices and WireGuard are point-to-point.
        a.tunnel = (i->ifa_flags & IFF_POINTOPOINT) != 0;
        out.push_back(std::move(a));
    }
    freeifaddrs(list);
    return out;
}

}  // namespace vesk::desktop::platform
