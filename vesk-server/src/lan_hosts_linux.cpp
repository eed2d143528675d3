#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "vesk/server/advertise.hpp"

namespace vesk::server {

std::vector<std::string> lan_hosts() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr.s_addr);
        if (b[0] == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr)
            out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace vesk::server
