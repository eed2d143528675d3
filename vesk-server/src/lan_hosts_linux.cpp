/*
 * Finds the machine's IPv4 addresses and network links on Linux and turns them into host strings,
 * likeliest LAN address first. Addresses come from getifaddrs, link kinds and states from an
 * rtnetlink dump, and default-route metrics from /proc/net/route; the interface name joins the
 * three. Ranking is left to order_for_link and lan_interface_names. Nothing is cached, so each
 * call asks the system again, and a source that fails just contributes nothing.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "lan_addresses.hpp"
#include "lan_order.hpp"
#include "vesk/server/advertise.hpp"

namespace vesk::server {

namespace detail {

std::vector<LanAddress> lan_addresses() {
    std::vector<LanAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before the family
        // is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
        // The name is copied into a string here, since freeifaddrs releases the original.
        out.push_back(LanAddress{i->ifa_name, sin->sin_addr.s_addr});
    }
    freeifaddrs(list);
    return out;
}

namespace {

using Kind = LanInterface::Kind;

// The link's kind as rtnetlink names it ("bridge", "tun", "wireguard", ...).
Kind kind_of(std::string_view info_kind, unsigned type, unsigned flags) {
    // The checks run from most to least specific: flags for loopback, then the kind's name, then
    // the point-to-point flag and hardware type for tunnels that report no known name. An ordinary
    // Ethernet card has an empty info_kind and ends as Other.
    if (flags & IFF_LOOPBACK) return Kind::Loopback;
    if (info_kind == "bridge") return Kind::Bridge;
    static constexpr std::string_view TUNNELS[] = {"tun",    "wireguard", "ipip", "gre",
                                                   "gretap", "sit",       "vti",  "ip6tnl",
                                                   "vxlan",  "geneve",    "ppp",  "xfrm"};
    for (auto t : TUNNELS)
        if (info_kind == t) return Kind::Tunnel;
    if (flags & IFF_POINTOPOINT) return Kind::Tunnel;
    if (type == ARPHRD_NONE || type == ARPHRD_PPP || type == ARPHRD_TUNNEL ||
        type == ARPHRD_IPGRE || type == ARPHRD_SIT)
        return Kind::Tunnel;
    return Kind::Other;
}

// Every link of this network namespace, from one rtnetlink dump.
std::vector<LanInterface> links() {
    std::vector<LanInterface> out;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return out;
    struct {
        nlmsghdr header;
        ifinfomsg body;
    } request{};
    // The header and the body are 16 bytes each with no padding between them, so the length is 32,
    // as netlink expects.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    // NLM_F_DUMP asks for all links; the answer comes as a series of messages that ends with
    // NLMSG_DONE.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifi_family = AF_UNSPEC;
    // nl_pid stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        ::close(fd);
        return out;
    }
    std::array<char, 32 * 1024> buffer;
    for (bool done = false; !done;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // An error or an empty read ends the dump, and the links gathered so far are still
        // returned.
        if (n <= 0) break;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                // The break leaves just the inner loop; this flag stops the outer one from waiting
                // in recv for data that won't come.
                done = true;
                break;
            }
            if (h->nlmsg_type != RTM_NEWLINK) continue;
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            std::string name;
            // Points into buffer, so it must be used before the next recv overwrites it.
            std::string_view info_kind;
            int attributes = static_cast<int>(IFLA_PAYLOAD(h));
            for (auto* a = IFLA_RTA(info); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
                if (a->rta_type == IFLA_IFNAME) {
                    name = static_cast<const char*>(RTA_DATA(a));
                } else if (a->rta_type == IFLA_LINKINFO) {
                    // IFLA_LINKINFO holds attributes of its own, walked with a separate remaining
                    // length.
                    int nested = static_cast<int>(RTA_PAYLOAD(a));
                    for (auto* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, nested);
                         b = RTA_NEXT(b, nested))
                        if (b->rta_type == IFLA_INFO_KIND)
                            info_kind = static_cast<const char*>(RTA_DATA(b));
                }
            }
            LanInterface i;
            i.name = name;
            i.kind = kind_of(info_kind, info->ifi_type, info->ifi_flags);
            i.up = (info->ifi_flags & IFF_UP) != 0;
            // A card that is enabled but has its cable unplugged is up without carrier, and is_lan
            // then refuses it.
            i.carrier = (info->ifi_flags & IFF_RUNNING) != 0;
            out.push_back(std::move(i));
        }
    }
    ::close(fd);
    return out;
}

// The main table's default routes, from /proc/net/route (this namespace's).
void add_default_routes(std::vector<LanInterface>& interfaces) {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // the header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, mask;
        unsigned flags = 0, refs = 0, use = 0, metric = 0;
        // Only the flags are hexadecimal. "eth0 00000000 0101A8C0 0003 0 0 100 00000000" gives
        // flags 3, which includes RTF_UP, and metric 100.
        fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >> refs >> use >>
            metric >> mask;
        if (!fields || destination != "00000000" || mask != "00000000" || !(flags & RTF_UP))
            continue;
        // The lowest metric wins, so routes of 600 and 100 on one interface leave 100.
        for (LanInterface& i : interfaces)
            if (i.name == name && (!i.default_route_metric || metric < *i.default_route_metric))
                i.default_route_metric = metric;
    }
}

}  // namespace

std::vector<LanInterface> lan_interfaces() {
    // The links must come first, because add_default_routes fills in existing entries and adds
    // none.
    auto interfaces = links();
    add_default_routes(interfaces);
    return interfaces;
}

}  // namespace detail

std::vector<std::string> lan_hosts() {
    std::vector<std::string> out;
    for (const detail::LanAddress& a :
         detail::order_for_link(detail::lan_addresses(), detail::lan_interfaces())) {
        in_addr address{};
        // Already in network order, as inet_ntop wants it, so no swap.
        address.s_addr = a.address;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) out.emplace_back(text);
    }
    return out;
}

std::vector<std::string> local_network_interfaces() {
    return detail::lan_interface_names(detail::lan_addresses(), detail::lan_interfaces());
}

}  // namespace vesk::server
