/*
 * Lists the machine's IPv4 addresses through getifaddrs, in binary with their interface names, and
 * turns that same list into dotted text for lan_hosts().
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "lan_addresses.hpp"
#include "vesk/server/advertise.hpp"

namespace vesk::server {

namespace detail {

std::vector<LanAddress> lan_addresses() {
    std::vector<LanAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
        out.push_back(LanAddress{i->ifa_name, sin->sin_addr.s_addr});
    }
    freeifaddrs(list);
    return out;
}

}  // namespace detail

std::vector<std::string> lan_hosts() {
    std::vector<std::string> out;
    for (const detail::LanAddress& a : detail::lan_addresses()) {
        in_addr address{};
        address.s_addr = a.address;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) out.emplace_back(text);
    }
    return out;
}

}  // namespace vesk::server
