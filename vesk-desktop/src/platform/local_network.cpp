/*
 * Filters the platform's address list down to interfaces that count as local.
 */
#include "platform/local_network.hpp"

#include <algorithm>

namespace vesk::desktop::platform {

bool on_local_network(const InterfaceAddress& a) {
    if (!a.up || a.loopback || a.tunnel) return false;
    if ((a.address >> 24) == 127) return false;
    if ((a.address & 0xFFC00000u) == 0x64400000u) return false;  // 100.64.0.0/10
    return a.address != 0;
}

std::vector<std::string> local_network_interfaces() {
    std::vector<std::string> names;
    for (const InterfaceAddress& a : interface_addresses()) {
        if (on_local_network(a) && std::find(names.begin(), names.end(), a.name) == names.end())
            names.push_back(a.name);
    }
    return names;
}

}  // namespace vesk::desktop::platform
