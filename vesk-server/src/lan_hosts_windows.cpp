// Ours before the system's headers, whose "interface" macro would rename a
// member of them.
#include "lan_order.hpp"
#include "vesk/server/advertise.hpp"
// then winsock2,
#include <winsock2.h>
// then ws2tcpip: the IP Helper's newer tables need both.
#include <ws2tcpip.h>
// The IP Helper last.
#include <iphlpapi.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace vesk::server {

namespace {

std::string narrow(const wchar_t* text) {
    if (text == nullptr) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

using detail::LanInterface;

LanInterface::Kind kind_of(const IP_ADAPTER_ADDRESSES& a) {
    switch (a.IfType) {
        case IF_TYPE_SOFTWARE_LOOPBACK: return LanInterface::Kind::Loopback;
        case IF_TYPE_TUNNEL:
        case IF_TYPE_PPP:
        // Wintun, WireGuard and most VPN clients' adapters.
        case IF_TYPE_PROP_VIRTUAL: return LanInterface::Kind::Tunnel;
        default: return LanInterface::Kind::Other;
    }
}

// The best default route through each interface: its metric is the route's
// plus the interface's, as Windows itself ranks them.
void add_default_routes(std::vector<LanInterface>& interfaces,
                        const std::vector<NET_IFINDEX>& index,
                        const std::vector<ULONG>& interface_metric) {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (GetIpForwardTable2(AF_INET, &table) != NO_ERROR || table == nullptr) return;
    for (ULONG r = 0; r < table->NumEntries; ++r) {
        const MIB_IPFORWARD_ROW2& row = table->Table[r];
        if (row.DestinationPrefix.PrefixLength != 0) continue;
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            if (index[i] != row.InterfaceIndex) continue;
            const auto metric = static_cast<std::uint32_t>(row.Metric + interface_metric[i]);
            if (!interfaces[i].default_route_metric || metric < *interfaces[i].default_route_metric)
                interfaces[i].default_route_metric = metric;
        }
    }
    FreeMibTable(table);
}

struct Listing {
    std::vector<detail::LanAddress> addresses;
    std::vector<LanInterface> interfaces;
};

// The adapters with their IPv4 addresses and default routes, from one
// listing; empty when the system does not answer.
Listing adapters() {
    Listing out;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; a few tries are enough.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(
            AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) return out;
    std::vector<NET_IFINDEX> index;
    std::vector<ULONG> interface_metric;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
         a = a->Next) {
        // Adapters' names are GUIDs: unique, and what the addresses refer to.
        LanInterface i;
        i.name = a->AdapterName != nullptr ? a->AdapterName : "";
        i.description = narrow(a->FriendlyName) + " / " + narrow(a->Description);
        i.kind = kind_of(*a);
        // Windows has no "administratively up without carrier" of its own:
        // an adapter that is not operationally up has no link.
        i.up = i.carrier = a->OperStatus == IfOperStatusUp;
        out.interfaces.push_back(i);
        index.push_back(a->IfIndex);
        interface_metric.push_back(a->Ipv4Metric);
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET) continue;
            const auto& in = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
            const auto* b = reinterpret_cast<const unsigned char*>(&in);
            if (b[0] == 127) continue;
            std::uint32_t address = 0;
            std::memcpy(&address, &in, 4);
            out.addresses.push_back(detail::LanAddress{i.name, address});
        }
    }
    add_default_routes(out.interfaces, index, interface_metric);
    return out;
}

}  // namespace

std::vector<std::string> lan_hosts() {
    std::vector<std::string> out;
    Listing listing = adapters();
    for (const auto& a : detail::order_for_link(std::move(listing.addresses), listing.interfaces)) {
        const auto* b = reinterpret_cast<const unsigned char*>(&a.address);
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        out.emplace_back(text);
    }
    return out;
}

std::vector<std::string> local_network_interfaces() {
    const Listing listing = adapters();
    return detail::lan_interface_names(listing.addresses, listing.interfaces);
}

}  // namespace vesk::server
