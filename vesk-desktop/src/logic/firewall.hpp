#pragma once

// firewalld's view of the computer, as far as it decides whether phones
// reach Vesk's port, and the rule that reads it. The reading itself (over
// the system bus) is the shell's; this part needs no bus.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::desktop {

// What a zone lets in, from firewalld's zone settings.
struct ZoneRules {
    std::string target;                 // "ACCEPT" lets everything in
    std::vector<std::string> services;  // e.g. "vesk", "mdns"
    // (port or "low-high", protocol), e.g. ("47823", "tcp")
    std::vector<std::pair<std::string, std::string>> ports;
    friend bool operator==(const ZoneRules&, const ZoneRules&) = default;
};

struct FirewallZones {
    std::string default_zone;
    // Active zones and the interfaces firewalld put in each.
    std::map<std::string, std::vector<std::string>> interfaces;
    // The rules of the default zone and of each active zone; a zone missing
    // here could not be read (firewalld asks an administrator's password for
    // zone settings under Debian's default policy, and Vesk never makes it
    // ask).
    std::map<std::string, ZoneRules> rules;
    friend bool operator==(const FirewallZones&, const FirewallZones&) = default;
};

// The service that the package installs for Vesk's preferred port.
inline constexpr const char* FIREWALL_SERVICE = "vesk";

// Whether `rules` let TCP `port` in: a target of ACCEPT, the service "vesk"
// for the preferred port, or a port entry (one port or a range) that covers it.
bool zone_allows(const ZoneRules& rules, std::uint16_t port);

struct FirewallVerdict {
    std::string zone;
    bool readable = true;  // false: the zone's rules could not be read
    friend bool operator==(const FirewallVerdict&, const FirewallVerdict&) = default;
};

// The zone that keeps phones out of `port`, or nothing when each zone that
// applies lets them in. The zones that apply are those of the interfaces on
// the local network (an interface in no active zone falls to the default
// zone); with no such interface, the default zone. The first zone that does
// not allow the port answers, and so does, with readable false, the first
// whose rules are unknown.
std::optional<FirewallVerdict> firewall_verdict(const FirewallZones& zones,
                                                const std::vector<std::string>& lan_interfaces,
                                                std::uint16_t port);

}  // namespace vesk::desktop
