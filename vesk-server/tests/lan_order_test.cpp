// The order of the pairing link's addresses on tables of interfaces as the
// platforms describe them: the default route's LAN interface first, other LAN
// interfaces next, and what a phone cannot reach last; never an address more
// or less. The interfaces on a local network are those the first two hold.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lan_order.hpp"

namespace vesk::server::detail {
namespace {

using Kind = LanInterface::Kind;

// One interface as a table row writes it. The defaults describe a plain interface that is up, has
// carrier and no default route, so a row spells out only what differs. Rows fill the fields by
// position: {"eth2", Kind::Other, true, false} is up without carrier, and swapping the two bools
// would still compile.
struct If {
    const char* name;
    Kind kind = Kind::Other;
    bool up = true;
    bool carrier = true;
    // The lowest metric wins: with 600 on wlp2s0 and 100 on eth0, only eth0 goes first, and wlp2s0
    // stays among the other LAN interfaces.
    int default_metric = -1;  // -1: no default route through it
    const char* description = "";
};

// One input with the results of both functions under test. Addresses are tied to interfaces by
// name alone.
struct Case {
    const char* what;
    // May lack an interface that listed names, as with mystery0, or be empty; such an interface
    // must still count as LAN.
    std::vector<If> interfaces;
    // (interface, address) in the system's order, and the order expected.
    std::vector<std::pair<const char*, const char*>> listed;
    // Addresses of equal rank must stay in the order of listed, so this is a stable sort by rank.
    std::vector<const char*> expected;
    // The interfaces holding a LAN address (rank 0 or 1), each once.
    std::vector<const char*> local;
};

// Gives the address in network byte order, as in_addr holds it. The check is an EXPECT because
// gtest's ASSERT macros need a function returning void; the zeroed in_addr keeps the value defined
// after a typing error in a row.
std::uint32_t v4(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// The inverse of v4, so it too expects network byte order. The buffer has room for the 15
// characters of the longest address and its terminator.
std::string text_of(std::uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char out[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, out, sizeof out);
    return out;
}

// Metric 100 makes this the default route's interface in the rows that use it. DOCKER and VPN have
// no default route, and a bridge without one ranks last.
const If LAN{"enp0s31f6", Kind::Other, true, true, 100};
const If DOCKER{"docker0", Kind::Bridge};
const If VPN{"tun0", Kind::Tunnel};

// Three ranks are at work: the LAN interface with the best default route, other LAN interfaces,
// then the rest. In the Windows row {A1} and {A3} are Kind::Other with names that say nothing, so
// only their descriptions can put them last. The 100.64/10 row tests both edges, since that
// block's second number runs from 64 to 127.
const std::vector<Case> CASES = {
    {"the dock came up last: container bridge and VPN listed first",
     {DOCKER, VPN, LAN},
     {{"docker0", "172.17.0.1"}, {"tun0", "100.64.0.1"}, {"enp0s31f6", "10.88.1.9"}},
     {"10.88.1.9", "172.17.0.1", "100.64.0.1"},
     {"enp0s31f6"}},
    {"the LAN came up first: unchanged",
     {LAN, DOCKER, VPN},
     {{"enp0s31f6", "10.88.1.9"}, {"docker0", "172.17.0.1"}, {"tun0", "100.64.0.1"}},
     {"10.88.1.9", "172.17.0.1", "100.64.0.1"},
     {"enp0s31f6"}},
    {"the best default route first, other LANs next in system order",
     {{"wlp2s0", Kind::Other, true, true, 600}, {"enp3s0"}, {"eth0", Kind::Other, true, true, 100}},
     {{"wlp2s0", "192.168.1.20"}, {"enp3s0", "10.0.0.2"}, {"eth0", "192.168.1.21"}},
     {"192.168.1.21", "192.168.1.20", "10.0.0.2"},
     {"wlp2s0", "enp3s0", "eth0"}},
    {"a VPN holding the default route goes last all the same",
     {{"wg0", Kind::Tunnel, true, true, 50}, {"eth0", Kind::Other, true, true, 100}},
     {{"wg0", "10.66.0.2"}, {"eth0", "192.168.1.20"}},
     {"192.168.1.20", "10.66.0.2"},
     {"eth0"}},
    {"down and without carrier: last, in system order",
     {{"eth1", Kind::Other, false, false}, {"eth2", Kind::Other, true, false}, {"eth0"}},
     {{"eth1", "10.1.0.1"}, {"eth2", "10.2.0.1"}, {"eth0", "10.3.0.1"}},
     {"10.3.0.1", "10.1.0.1", "10.2.0.1"},
     {"eth0"}},
    {"a bridge with the default route is the LAN; one without is a container's",
     {{"virbr0", Kind::Bridge}, {"br0", Kind::Bridge, true, true, 100}},
     {{"virbr0", "192.168.122.1"}, {"br0", "192.168.1.20"}},
     {"192.168.1.20", "192.168.122.1"},
     {"br0"}},
    {"kinds the system does not tell, known by their names",
     {{"br-3f2a9c"}, {"vboxnet0"}, {"tailscale0"}, {"zt5u4y"}, {"wlan0"}},
     {{"br-3f2a9c", "172.18.0.1"},
      {"vboxnet0", "192.168.56.1"},
      {"tailscale0", "100.101.1.2"},
      {"zt5u4y", "10.147.17.3"},
      {"wlan0", "192.168.1.20"}},
     {"192.168.1.20", "172.18.0.1", "192.168.56.1", "100.101.1.2", "10.147.17.3"},
     {"wlan0"}},
    {"Windows: Hyper-V's switch and a tunnel adapter after the Wi-Fi",
     {{"{A1}", Kind::Other, true, true, -1, "vEthernet (WSL) / Hyper-V Virtual Ethernet Adapter"},
      {"{A2}", Kind::Tunnel, true, true, -1, "Tailscale / Tailscale Tunnel"},
      {"{A3}", Kind::Other, true, true, -1, "Ethernet 3 / TAP-Windows Adapter V9"},
      {"{A4}", Kind::Other, true, true, 35, "Wi-Fi / Intel(R) Wi-Fi 6 AX201 160MHz"}},
     {{"{A1}", "172.20.16.1"},
      {"{A2}", "100.90.1.1"},
      {"{A3}", "10.8.0.6"},
      {"{A4}", "192.168.1.20"}},
     {"192.168.1.20", "172.20.16.1", "100.90.1.1", "10.8.0.6"},
     {"{A4}"}},
    {"100.64/10 goes last even on the LAN interface; its neighbours do not",
     {LAN},
     {{"enp0s31f6", "100.64.0.1"},
      {"enp0s31f6", "100.127.255.254"},
      {"enp0s31f6", "100.63.255.255"},
      {"enp0s31f6", "100.128.0.1"}},
     {"100.63.255.255", "100.128.0.1", "100.64.0.1", "100.127.255.254"},
     {"enp0s31f6"}},
    {"an address on the loopback interface goes last",
     {{"lo", Kind::Loopback}, LAN},
     {{"lo", "10.7.7.7"}, {"enp0s31f6", "10.88.1.9"}},
     {"10.88.1.9", "10.7.7.7"},
     {"enp0s31f6"}},
    {"an interface the platform did not describe counts as LAN, after the default's",
     {DOCKER, LAN},
     {{"docker0", "172.17.0.1"}, {"mystery0", "10.9.9.9"}, {"enp0s31f6", "10.88.1.9"}},
     {"10.88.1.9", "10.9.9.9", "172.17.0.1"},
     {"mystery0", "enp0s31f6"}},
    {"no description of any interface: the system's order, duplicates kept",
     {},
     {{"docker0", "172.17.0.1"}, {"eth0", "10.0.0.1"}, {"eth0", "10.0.0.1"}},
     {"172.17.0.1", "10.0.0.1", "10.0.0.1"},
     {"docker0", "eth0"}},
    {"no default route at all: LAN interfaces in system order, then the rest",
     {{"docker0", Kind::Bridge}, {"eth1"}, {"eth0"}},
     {{"docker0", "172.17.0.1"}, {"eth1", "10.0.1.1"}, {"eth0", "10.0.0.1"}},
     {"10.0.1.1", "10.0.0.1", "172.17.0.1"},
     {"eth1", "eth0"}},
    {"only a VPN, a container's bridge, 127/8 and 100.64/10: no local network",
     {VPN, DOCKER, {"eth1"}, {"tailscale0"}, {"ts"}},
     {{"tun0", "10.8.0.2"},
      {"docker0", "172.17.0.1"},
      {"eth1", "127.1.2.3"},
      {"tailscale0", "100.64.0.1"},
      {"ts", "100.127.255.254"}},
     {"10.8.0.2", "172.17.0.1", "127.1.2.3", "100.64.0.1", "100.127.255.254"},
     {}},
};

// Every check is an EXPECT labelled with the row's text, so one failing row is named and the
// others still run.
TEST(LanOrder, DefaultRouteFirstThenLanThenTheUnreachable) {
    for (const Case& c : CASES) {
        std::vector<LanInterface> interfaces;
        for (const If& i : c.interfaces) {
            LanInterface li;
            li.name = i.name;
            li.description = i.description;
            li.kind = i.kind;
            li.up = i.up;
            li.carrier = i.carrier;
            // Metric 0 is a real value, hence >=. For -1 the field keeps its own default; copied
            // over, -1 would be lower than any real metric.
            if (i.default_metric >= 0) li.default_route_metric = i.default_metric;
            interfaces.push_back(li);
        }
        std::vector<LanAddress> listed;
        for (auto [name, address] : c.listed) listed.push_back(LanAddress{name, v4(address)});
        const auto ordered = order_for_link(listed, interfaces);
        // Held as strings so that the comparison is by content; comparing const char* would
        // compare pointers.
        std::vector<std::string> got, expected(c.expected.begin(), c.expected.end());
        for (const LanAddress& a : ordered) got.push_back(text_of(a.address));
        EXPECT_EQ(got, expected) << c.what;

        // The same addresses, each with its interface: only the order moves.
        auto key = [](const LanAddress& a) { return std::pair(a.interface, a.address); };
        std::vector<std::pair<std::string, std::uint32_t>> before, after;
        for (const auto& a : listed) before.push_back(key(a));
        for (const auto& a : ordered) after.push_back(key(a));
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(before, after) << c.what;

        // The names follow the order of listed, not the ranking: wlp2s0 comes before eth0 although
        // eth0's address leads the link. An interface with several addresses is named once, and
        // one LAN address is enough, as for enp0s31f6 with two of its four inside 100.64/10.
        EXPECT_EQ(lan_interface_names(listed, interfaces),
                  std::vector<std::string>(c.local.begin(), c.local.end()))
            << c.what;
    }
}

}  // namespace
}  // namespace vesk::server::detail
