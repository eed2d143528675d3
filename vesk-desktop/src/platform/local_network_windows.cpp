/*
 * Asks Windows for its adapters in one buffer, then flattens them into one entry per unicast IPv4
 * address. Adapters that are down are listed too, marked as such for on_local_network.
 */
#include "platform/local_network.hpp"

#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <vector>

namespace vesk::desktop::platform {

std::vector<InterfaceAddress> interface_addresses() {
    std::vector<InterfaceAddress> out;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    // Starts as an overflow so that the loop makes its first call.
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; a few tries are enough.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        // After an overflow, size holds the length the system asked for, so the next try fits
        // unless the list grew again.
        buffer.resize(size);
        result = GetAdaptersAddresses(
            AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) return out;
    // The adapters and their addresses are linked inside buffer, which must stay unchanged during
    // the walk.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
         a = a->Next) {
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET) continue;
            InterfaceAddress entry;
            entry.name = a->AdapterName ? a->AdapterName : "";
            entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
            entry.up = a->OperStatus == IfOperStatusUp;
            entry.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            // VPN clients show up as PPP or tunnel adapters.
            entry.tunnel = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
            out.push_back(std::move(entry));
        }
    }
    return out;
}

}  // namespace vesk::desktop::platform
