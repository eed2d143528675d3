/*
 * Works out which firewall zone, if any, keeps a port closed, from settings already read.
 * firewall_verdict turns interfaces into zones and puts them to zone_allows, which reads textual
 * port entries through covers and number. No state is kept between calls, so they need no order.
 */
#include "logic/firewall.hpp"

#include <algorithm>
#include <charconv>

namespace vesk::desktop {

namespace {

// Accepts digits only, up to 65535: empty text, a sign, a space or trailing characters give
// nothing, so a malformed entry opens no port.
std::optional<unsigned> number(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return value;
}

bool covers(const std::string& entry, std::uint16_t port) {
    const auto dash = entry.find('-');
    if (dash == std::string::npos) {
        const auto one = number(entry);
        return one && *one == port;
    }
    // Both ends count: "1000-2000" covers 1000 and 2000. "1000-" or "1-2-3" has an unreadable end
    // and covers nothing.
    const auto low = number(std::string_view(entry).substr(0, dash));
    const auto high = number(std::string_view(entry).substr(dash + 1));
    return low && high && *low <= port && port <= *high;
}

}  // namespace

bool zone_allows(const ZoneRules& rules, std::uint16_t port) {
    if (rules.target == "ACCEPT") return true;
    // The service names the preferred port only; a fallback port is not in it.
    if (port == 47823 && std::find(rules.services.begin(), rules.services.end(),
                                   FIREWALL_SERVICE) != rules.services.end()) {
        return true;
    }
    return std::any_of(rules.ports.begin(), rules.ports.end(),
                       [&](const auto& p) { return p.second == "tcp" && covers(p.first, port); });
}

std::optional<FirewallVerdict> firewall_verdict(const FirewallZones& zones,
                                                const std::vector<std::string>& lan_interfaces,
                                                std::uint16_t port) {
    std::vector<std::string> applying;
    for (const std::string& interface : lan_interfaces) {
        std::string zone = zones.default_zone;
        for (const auto& [name, members] : zones.interfaces) {
            if (std::find(members.begin(), members.end(), interface) != members.end()) {
                zone = name;
                break;
            }
        }
        // Interfaces sharing a zone add it once; the order of lan_interfaces decides which
        // refusing zone is named.
        if (std::find(applying.begin(), applying.end(), zone) == applying.end()) {
            applying.push_back(zone);
        }
    }
    if (applying.empty()) applying.push_back(zones.default_zone);
    std::optional<FirewallVerdict> unknown;
    for (const std::string& zone : applying) {
        auto it = zones.rules.find(zone);
        if (it == zones.rules.end()) {
            // Only remembered, because a later zone known to refuse the port is the firmer answer
            // and returns at once.
            if (!unknown) unknown = FirewallVerdict{zone, false};
            continue;
        }
        if (!zone_allows(it->second, port)) return FirewallVerdict{zone, true};
    }
    return unknown;
}

}  // namespace vesk::desktop
