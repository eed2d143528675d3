/*
 * Decides which of the machine's addresses belong to a real LAN and which come first. Both public
 * functions find the interface with the best default route, then rank each address 0 (on that
 * interface), 1 (other LAN or unknown interface) or 2 (tunnel, virtual, down or special range).
 * order_for_link sorts by rank and drops nothing, while lan_interface_names leaves rank 2 out.
 */
#include "lan_order.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vesk::server::detail {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Interfaces that software makes for containers, virtual machines and VPNs,
// by the names their makers give them (Linux) and the adapters' descriptions
// (Windows), for those the system's kind does not already tell.
bool virtual_by_name(const LanInterface& i) {
    // Compared with lower-cased text, so entries here must be lower case. "br-" catches "br-1a2b"
    // but not "br0".
    static constexpr std::string_view NAME_PREFIXES[] = {
        "docker", "br-",       "virbr", "lxcbr",   "lxdbr", "incusbr", "podman",
        "cni",    "flannel",   "cali",  "vboxnet", "vmnet", "tun",     "tap",
        "wg",     "tailscale", "zt",    "utun",    "ppp",   "nordlynx"};
    static constexpr std::string_view DESCRIPTION_PARTS[] = {
        "hyper-v virtual", "virtualbox", "vmware",  "tap-windows", "wireguard", "wintun",
        "tailscale",       "zerotier",   "openvpn", "anyconnect",  "fortinet",  "vpn"};
    const std::string name = lower(i.name), description = lower(i.description);
    for (auto prefix : NAME_PREFIXES)
        if (name.starts_with(prefix)) return true;
    for (auto part : DESCRIPTION_PARTS)
        if (description.find(part) != std::string::npos) return true;
    return false;
}

bool is_lan(const LanInterface& i) {
    if (!i.up || !i.carrier) return false;
    if (i.kind == LanInterface::Kind::Loopback || i.kind == LanInterface::Kind::Tunnel)
        return false;
    // A bridge counts as LAN only when it carries a default route, as a host's own br0 does; one
    // that merely joins containers usually has none.
    if (i.kind == LanInterface::Kind::Bridge && !i.default_route_metric) return false;
    return !virtual_by_name(i);
}

// 100.64.0.0/10: carrier-grade NAT, and the addresses mesh VPNs hand out.
bool shared_range(std::uint32_t network_order) {
    const auto* b = reinterpret_cast<const unsigned char*>(&network_order);
    return b[0] == 100 && (b[1] & 0xC0) == 64;
}

bool loopback_range(std::uint32_t network_order) {
    return reinterpret_cast<const unsigned char*>(&network_order)[0] == 127;
}

// The LAN interface of the best default route; none without one.
const LanInterface* best_route(const std::vector<LanInterface>& interfaces) {
    // Points into the caller's vector, which must stay unchanged while the result is used. On
    // equal metrics the first interface listed is kept.
    const LanInterface* best = nullptr;
    for (const LanInterface& i : interfaces)
        if (i.default_route_metric && is_lan(i) &&
            (!best || *i.default_route_metric < *best->default_route_metric))
            best = &i;
    return best;
}

int rank_of(const LanAddress& a, const std::vector<LanInterface>& interfaces,
            const LanInterface* best) {
    // Tested before the interface, so such an address ranks last even on the best one.
    if (shared_range(a.address) || loopback_range(a.address)) return 2;
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const LanInterface& i) { return i.name == a.interface; });
    // Nothing is known against an unlisted interface. If the link listing failed, ordinary
    // addresses all land here and keep their order.
    if (it == interfaces.end()) return 1;
    if (!is_lan(*it)) return 2;
    // Compares identity, not names, so best must come from this same vector.
    return &*it == best ? 0 : 1;
}

}  // namespace

std::vector<LanAddress> order_for_link(std::vector<LanAddress> addresses,
                                       const std::vector<LanInterface>& interfaces) {
    const LanInterface* best = best_route(interfaces);
    auto rank = [&](const LanAddress& a) { return rank_of(a, interfaces, best); };
    // Stable, so equal ranks keep the system's order: ranks 1, 2, 0, 1 become 0, 1, 1, 2.
    std::stable_sort(addresses.begin(), addresses.end(),
                     [&](const LanAddress& x, const LanAddress& y) { return rank(x) < rank(y); });
    return addresses;
}

std::vector<std::string> lan_interface_names(const std::vector<LanAddress>& addresses,
                                             const std::vector<LanInterface>& interfaces) {
    const LanInterface* best = best_route(interfaces);
    std::vector<std::string> names;
    // An interface with several addresses is named once, at the place of its first accepted one.
    for (const LanAddress& a : addresses)
        if (rank_of(a, interfaces, best) < 2 &&
            std::find(names.begin(), names.end(), a.interface) == names.end())
            names.push_back(a.interface);
    return names;
}

}  // namespace vesk::server::detail
