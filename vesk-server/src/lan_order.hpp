#pragma once

// The order of the pairing link's addresses. A phone dials them in turn and
// waits seconds for each that does not answer, so the one it can reach goes
// first: the address of the interface that holds the default route, then the
// other LAN interfaces, and last whatever a phone on the LAN cannot reach
// (interfaces that are down or have no carrier, bridges of containers and
// virtual machines, tunnels and VPNs, the shared-address range 100.64/10).
// Every address is kept; only the order changes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lan_addresses.hpp"

namespace vesk::server::detail {

// One interface as the platform describes it.
struct LanInterface {
    enum class Kind { Other, Loopback, Bridge, Tunnel };
    std::string name;  // "eth0", "docker0"; on Windows the adapter's name (a GUID)
    // Windows: the friendly name and the description ("vEthernet (WSL) /
    // Hyper-V Virtual Ethernet Adapter"); empty on Linux.
    std::string description;
    Kind kind = Kind::Other;  // Tunnel: tun/tap, WireGuard, PPP and other point-to-point links
    bool up = false;          // administratively up
    bool carrier = false;     // operationally up: a link under it
    // The lowest metric of a default route through it; none without one.
    std::optional<std::uint32_t> default_route_metric;
};

// The platform's query: every interface with its kind, state and default
// route; empty when the system does not tell (every address is then LAN).
std::vector<LanInterface> lan_interfaces();

// `addresses` (in the system's order) by rank, each rank in that order:
// 0 the LAN interface of the best default route, 1 other LAN interfaces,
// 2 the rest (100.64/10 and 127/8 among them). An address whose interface is
// not in `interfaces` counts as LAN. A bridge holding a default route is a
// LAN (a desktop that bridges its own Ethernet for virtual machines); one
// without is a bridge of containers.
std::vector<LanAddress> order_for_link(std::vector<LanAddress> addresses,
                                       const std::vector<LanInterface>& interfaces);

// The names of the interfaces that hold an address order_for_link ranks 0 or
// 1, in the system's order, each once: where a phone on the LAN can be.
std::vector<std::string> lan_interface_names(const std::vector<LanAddress>& addresses,
                                             const std::vector<LanInterface>& interfaces);

}  // namespace vesk::server::detail
