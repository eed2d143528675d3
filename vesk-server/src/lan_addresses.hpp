#pragma once

// The machine's LAN addresses with their interfaces: the one listing behind
// lan_hosts() and the address records the Linux advertiser publishes.

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::server::detail {

struct LanAddress {
    std::string interface;      // the interface's name, e.g. "eth0"
    std::uint32_t address = 0;  // IPv4, network order
};

// Every IPv4 address whose first byte is not 127, in the order the system
// lists them, duplicates kept; empty when the enumeration fails. An address
// outside 127/8 counts even on the loopback interface: the machine answers
// for it on the LAN as well.
std::vector<LanAddress> lan_addresses();

}  // namespace vesk::server::detail
