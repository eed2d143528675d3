#pragma once

// Whether this computer is on a local network a phone can share: an IPv4
// address on an interface that is up and is neither loopback nor a tunnel.
// A computer with only loopback, or only a VPN, gives a pairing link that no
// phone on the Wi-Fi can use.

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::desktop::platform {

struct InterfaceAddress {
    std::string name;           // the interface (on Windows its adapter's name)
    std::uint32_t address = 0;  // IPv4, host order
    bool up = false;            // up, with a carrier (a bridge: with a port)
    bool loopback = false;
    bool tunnel = false;  // point-to-point or a VPN's virtual adapter
};

// True for an address a phone on the same LAN could reach: an interface that
// is up, not loopback, not a tunnel, and an address outside 127.0.0.0/8 and
// outside 100.64.0.0/10 (the shared range that VPN overlays use).
bool on_local_network(const InterfaceAddress& address);

// The system's IPv4 addresses with what is known of their interfaces; empty
// when the enumeration fails.
std::vector<InterfaceAddress> interface_addresses();

// The names of the interfaces that carry an address on_local_network, in
// system order, each once. Empty: no local network.
std::vector<std::string> local_network_interfaces();

}  // namespace vesk::desktop::platform
